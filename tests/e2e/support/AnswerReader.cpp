#include "tests/e2e/support/AnswerReader.h"

#include "json/JSON.h"
#include "text/Utf.h"

namespace {

const JSONValue* dataMember(const JSONValue* root, const std::string& member) {
    if (!root || !root->IsObject()) return nullptr;
    const auto& members = root->AsObject();
    auto data = members.find(L"data");
    if (data == members.end() || !data->second->IsObject()) return nullptr;
    const auto& fields = data->second->AsObject();
    auto found = fields.find(toUtf16(member));
    return found == fields.end() ? nullptr : found->second;
}

}  // namespace

std::unique_ptr<JSONValue> parseAnswer(const std::string& utf8Body) {
    return std::unique_ptr<JSONValue>(JSON::Parse(toUtf16(utf8Body).c_str()));
}

std::optional<std::string> dataString(const std::string& utf8Body, const std::string& member) {
    auto root = parseAnswer(utf8Body);
    const JSONValue* value = dataMember(root.get(), member);
    if (!value || !value->IsString()) return std::nullopt;
    return toUtf8(value->AsString());
}

std::optional<double> dataNumber(const std::string& utf8Body, const std::string& member) {
    auto root = parseAnswer(utf8Body);
    const JSONValue* value = dataMember(root.get(), member);
    if (!value || !value->IsNumber()) return std::nullopt;
    return value->AsNumber();
}

bool dataHas(const std::string& utf8Body, const std::string& member) {
    auto root = parseAnswer(utf8Body);
    return dataMember(root.get(), member) != nullptr;
}
