#include "host/RequestFields.h"

#include <cmath>

#include "staging/Base64.h"
#include "staging/DataFile.h"
#include "text/Utf.h"

namespace {

const JSONValue* member(const JSONObject& table, const wchar_t* name) {
    auto found = table.find(name);
    return found == table.end() ? nullptr : found->second;
}

std::wstring stringMember(const JSONObject& table, const wchar_t* name) {
    const JSONValue* value = member(table, name);
    return value && value->IsString() ? value->AsString() : std::wstring();
}

std::wstring dataString(const JSONValue& request, const wchar_t* name) {
    return stringMember(dataMembers(request), name);
}

}  // namespace

const JSONObject& dataMembers(const JSONValue& request) {
    static const JSONObject none;
    if (!request.IsObject()) return none;
    const JSONValue* data = member(request.AsObject(), L"data");
    return data && data->IsObject() ? data->AsObject() : none;
}

JSONObject getDataJSON(const JSONValue& request) { return dataMembers(request); }

std::wstring getContentId(const JSONValue& request) {
    return request.IsObject() ? stringMember(request.AsObject(), L"contentId") : std::wstring();
}

std::wstring getRequestAction(const JSONValue& request) {
    return dataString(request, L"requestAction");
}

std::wstring getProviderName(const JSONValue& request) {
    return dataString(request, L"providerName");
}

std::wstring getContainerName(const JSONValue& request) {
    return dataString(request, L"containerName");
}

std::wstring getPassword(const JSONValue& request) { return dataString(request, L"password"); }

std::wstring getSignatureType(const JSONValue& request) {
    return dataString(request, L"signatureType");
}

std::wstring getStorageType(const JSONValue& request) {
    return dataString(request, L"storageType");
}

bool hasHandleProvider(const JSONValue& request) {
    const JSONValue* value = member(dataMembers(request), L"handleProvider");
    return value && value->IsNumber();
}

std::uint64_t getHandleProvider(const JSONValue& request) {
    const JSONValue* value = member(dataMembers(request), L"handleProvider");
    if (!value || !value->IsNumber()) return 0;
    double number = std::trunc(value->AsNumber());
    // Converting a double outside the target's range is undefined behaviour;
    // such a number names no handle the host gave out.
    if (!(number >= 0.0) || number >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(number);
}

bool hasDigest(const JSONValue& request) {
    return member(dataMembers(request), L"digest") != nullptr;
}

bool getDigest(const JSONValue& request, std::vector<unsigned char>& bytes) {
    bytes.clear();
    const JSONValue* value = member(dataMembers(request), L"digest");
    if (!value || !value->IsString()) return false;
    const std::wstring& text = value->AsString();
    std::size_t size = 0;
    if (!orvex::Base64::decodedSize(text.data(), text.size(), size) || size == 0) return false;
    bytes = orvex::Base64::base64_decode(toUtf8(text));
    return !bytes.empty();
}

std::wstring getFileDataPathDownloadFile(const JSONValue& request) {
    return dataString(request, L"fileDataPath");
}

StagedFile getFileDataPathContentFile(const JSONValue& request) {
    const JSONValue* content = member(dataMembers(request), L"contentFile");
    if (!content || !content->IsString()) return StagedFile();
    // An unusable directory comes back empty; staging then stages nothing.
    std::string directory = prepareWorkingDir();
    return StagedFile::stage(directory, content->AsString());
}

FileToSign getFileDataPath(const JSONValue& request) {
    FileToSign file;
    std::wstring path = getFileDataPathDownloadFile(request);
    if (!path.empty()) {
        file.path = toUtf8(path);
        return file;
    }
    // The staged path stays in bytes: a round trip through UTF-16 would turn a
    // byte that is not UTF-8 into U+FFFD and name another file.
    file.staged = getFileDataPathContentFile(request);
    file.path = file.staged.path();
    return file;
}
