#include "host/Answer.h"

#include <memory>

#include "host/RequestFields.h"
#include "log/Log.h"

namespace {

// Owns the values of an object store until a JSONValue adopts them, so a
// failed allocation halfway through leaks nothing.
class PendingObject {
public:
    PendingObject() = default;
    PendingObject(const PendingObject&) = delete;
    PendingObject& operator=(const PendingObject&) = delete;
    ~PendingObject() {
        for (auto& entry : members_) delete entry.second;
    }

    // A value set under a name already present replaces (and frees) the old one.
    void set(const std::wstring& name, JSONValue* value) {
        auto found = members_.find(name);
        if (found == members_.end()) {
            try {
                members_.emplace(name, value);
            } catch (...) {
                delete value;
                throw;
            }
            return;
        }
        delete found->second;
        found->second = value;
    }

    // A new object value that owns the members; this store is left empty.
    JSONValue* release() {
        auto* object = new JSONValue(members_);
        members_.clear();
        return object;
    }

private:
    JSONObject members_;
};

void setIfNotEmpty(PendingObject& object, const wchar_t* name, const std::wstring& text) {
    if (!text.empty()) object.set(name, new JSONValue(text));
}

// The data members the answer sets itself; what the request has under these
// names is replaced, so it does not count towards the echo.
const wchar_t* const outputNames[] = {L"result",        L"description",  L"signature",
                                      L"certificate",   L"containers",   L"handleProvider",
                                      L"timeStampTime", L"pinTriesLeft", L"bytesTaken"};

bool isOutputName(const std::wstring& name) {
    for (const wchar_t* output : outputNames)
        if (name == output) return true;
    return false;
}

}  // namespace

bool isContentMember(const JSONValue& request, const std::wstring& name) {
    return name == L"contentFile" ||
           (name == L"contentPiece" && getRequestAction(request) == L"appendDocumentPiece");
}

bool echoExceedsAnswerLimit(const JSONValue& request) {
    // A lower bound of the answer's length: the echoed names and values, each
    // counted only until the total passes the limit.
    std::size_t length = JSONValue::StringUtf8Length(getContentId(request), MAX_ANSWER_SIZE);
    for (const auto& entry : dataMembers(request)) {
        if (length > MAX_ANSWER_SIZE) break;
        if (isContentMember(request, entry.first) || isOutputName(entry.first)) continue;
        length += JSONValue::StringUtf8Length(entry.first, MAX_ANSWER_SIZE - length) + 1;
        if (length > MAX_ANSWER_SIZE) break;
        length += entry.second->Utf8Length(MAX_ANSWER_SIZE - length);
    }
    return length > MAX_ANSWER_SIZE;
}

std::wstring createOversizeAnswer(const JSONValue& request) {
    PendingObject root;
    PendingObject data;
    std::wstring contentId = getContentId(request);
    if (!contentId.empty()) root.set(L"contentId", new JSONValue(contentId));
    data.set(L"result", new JSONValue(std::wstring(L"error")));
    data.set(L"description", new JSONValue(std::wstring(ANSWER_TOO_LARGE)));
    root.set(L"data", data.release());
    std::unique_ptr<JSONValue> answer(root.release());
    if (answer->Utf8Length(MAX_ANSWER_SIZE) > MAX_ANSWER_SIZE) return std::wstring();
    return answer->Stringify(false, false);
}

std::wstring createAnswer(const JSONValue& request, const std::wstring& result,
                          const std::wstring& description, const std::wstring& signature,
                          const std::wstring& certificate, const std::wstring& containers,
                          std::uint64_t handle) {
    return createAnswer(request, result, description, signature, certificate, containers, handle,
                        AnswerExtras{});
}

std::wstring createAnswer(const JSONValue& request, const std::wstring& result,
                          const std::wstring& description, const std::wstring& signature,
                          const std::wstring& certificate, const std::wstring& containers,
                          std::uint64_t handle, const AnswerExtras& extras) {
    PendingObject root;
    PendingObject data;

    std::wstring contentId = getContentId(request);
    if (!contentId.empty()) root.set(L"contentId", new JSONValue(contentId));

    // The file content can be many megabytes and the page has it already.
    for (const auto& entry : dataMembers(request))
        if (!isContentMember(request, entry.first))
            data.set(entry.first, new JSONValue(*entry.second));

    setIfNotEmpty(data, L"result", result);
    setIfNotEmpty(data, L"description", description);
    setIfNotEmpty(data, L"signature", signature);
    setIfNotEmpty(data, L"certificate", certificate);
    setIfNotEmpty(data, L"containers", containers);
    if (result == L"success" && getRequestAction(request) == L"openCryptoProvider")
        data.set(L"handleProvider", new JSONValue(static_cast<double>(handle)));
    setIfNotEmpty(data, L"timeStampTime", extras.timeStampTime);
    if (extras.pinTriesLeft >= 0)
        data.set(L"pinTriesLeft", new JSONValue(static_cast<double>(extras.pinTriesLeft)));
    setIfNotEmpty(data, L"contentDocument", extras.contentDocument);
    if (extras.bytesTaken >= 0)
        data.set(L"bytesTaken", new JSONValue(static_cast<double>(extras.bytesTaken)));

    root.set(L"data", data.release());
    std::unique_ptr<JSONValue> answer(root.release());
    if (answer->Utf8Length(MAX_ANSWER_SIZE) > MAX_ANSWER_SIZE) {
        PLOGE << ANSWER_TOO_LARGE << L", answer not sent";
        return createOversizeAnswer(request);
    }
    return answer->Stringify(false, false);
}
