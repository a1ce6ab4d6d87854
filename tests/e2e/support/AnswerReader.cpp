#include "tests/e2e/support/AnswerReader.h"

namespace {

const nlohmann::json* dataMember(const nlohmann::json& root, const std::string& member) {
    if (!root.is_object()) return nullptr;
    auto data = root.find("data");
    if (data == root.end() || !data->is_object()) return nullptr;
    auto found = data->find(member);
    return found == data->end() ? nullptr : &*found;
}

}  // namespace

nlohmann::json parseAnswer(const std::string& utf8Body) {
    return nlohmann::json::parse(utf8Body, nullptr, /*allow_exceptions=*/false);
}

std::optional<std::string> dataString(const std::string& utf8Body, const std::string& member) {
    const nlohmann::json root = parseAnswer(utf8Body);
    const nlohmann::json* value = dataMember(root, member);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<double> dataNumber(const std::string& utf8Body, const std::string& member) {
    const nlohmann::json root = parseAnswer(utf8Body);
    const nlohmann::json* value = dataMember(root, member);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

bool dataHas(const std::string& utf8Body, const std::string& member) {
    return dataMember(parseAnswer(utf8Body), member) != nullptr;
}
