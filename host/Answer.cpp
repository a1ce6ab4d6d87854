#include "host/Answer.h"

#include <memory>

#include "host/RequestFields.h"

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

}  // namespace

std::wstring createAnswer(const JSONValue& request, const std::wstring& result,
                          const std::wstring& description, const std::wstring& signature,
                          const std::wstring& certificate, const std::wstring& containers,
                          std::uint64_t handle) {
    PendingObject root;
    PendingObject data;

    std::wstring contentId = getContentId(request);
    if (!contentId.empty()) root.set(L"contentId", new JSONValue(contentId));

    // The file content can be many megabytes and the page has it already.
    for (const auto& entry : dataMembers(request))
        if (entry.first != L"contentFile") data.set(entry.first, new JSONValue(*entry.second));

    setIfNotEmpty(data, L"result", result);
    setIfNotEmpty(data, L"description", description);
    setIfNotEmpty(data, L"signature", signature);
    setIfNotEmpty(data, L"certificate", certificate);
    setIfNotEmpty(data, L"containers", containers);
    if (result == L"success" && getRequestAction(request) == L"openCryptoProvider")
        data.set(L"handleProvider", new JSONValue(static_cast<double>(handle)));

    root.set(L"data", data.release());
    std::unique_ptr<JSONValue> answer(root.release());
    return answer->Stringify(false, false);
}
