#include "host/Dispatch.h"

#include <cmath>
#include <memory>

#include "crypto/DataSigned.h"
#include "host/Documents.h"
#include "host/HandleTable.h"
#include "host/HostConfig.h"
#include "host/RequestFields.h"
#include "log/Log.h"
#include "staging/DataFile.h"
#include "text/Utf.h"
#include "text/Wipe.h"

namespace {

struct Outputs {
    std::wstring& description;
    std::wstring& signature;
    std::wstring& certificate;
    std::wstring& containers;
    std::uint64_t* handle;
    AnswerExtras& extras;
};

using Handler = bool (*)(const JSONValue& request, Outputs& out);

// Every layer below takes text as NUL-terminated strings, where a U+0000 inside a
// field would silently cut it ("1234\0junk" accepted as the PIN "1234", a path
// naming another file): such a field is refused before anything is opened.
bool hasNul(const std::wstring& value) { return value.find(L'\0') != std::wstring::npos; }

bool refuseIfNul(const std::wstring& value, const wchar_t* field, const wchar_t* action,
                 Outputs& out) {
    if (!hasNul(value)) return false;
    out.description = std::wstring(L"Bad parameter ") + field + L" in action " + action;
    PLOGE << out.description;
    return true;
}

// The fields that name a key and unlock it, which three actions take; the
// PIN's copy is wiped when the action ends.
struct KeyFields {
    std::wstring containerName;
    std::wstring providerName;
    std::wstring password;
    WipeOnExit<wchar_t> wipePassword{password};

    explicit KeyFields(const JSONValue& request)
        : containerName(getContainerName(request)),
          providerName(getProviderName(request)),
          password(getPassword(request)) {}

    bool refusedForNul(const wchar_t* action, Outputs& out) const {
        return refuseIfNul(containerName, L"containerName", action, out) ||
               refuseIfNul(providerName, L"providerName", action, out) ||
               refuseIfNul(password, L"password", action, out);
    }
};

// The context behind the page's handleProvider, when the request has one. A
// number the host did not hand out, or has closed, is refused as the CryptoAPI
// refuses an invalid handle, before any call: the page cannot reach a context
// by guessing its number, nor use one after closing it.
bool pageContext(const JSONValue& request, HCRYPTPROV& context, Outputs& out) {
    context = 0;
    if (!hasHandleProvider(request)) return true;
    const std::uint64_t id = getHandleProvider(request);
    if (providerHandles().find(id, context)) return true;
    out.description = orvex::DataSigned::errorMessage(ERROR_INVALID_HANDLE);
    PLOGE << L"Handle provider " << id << L": " << out.description;
    return false;
}

bool openCryptoProvider(const JSONValue& request, Outputs& out) {
    const KeyFields key(request);
    if (key.refusedForNul(L"openCryptoProvider", out)) return false;
    HCRYPTPROV handle = 0;
    bool ok = orvex::DataSigned::openProvider(key.containerName, key.providerName, key.password,
                                              out.description, &handle);
    if (ok) *out.handle = providerHandles().add(handle);
    return ok;
}

bool getListContainer(const JSONValue& request, Outputs& out) {
    std::wstring providerName = getProviderName(request);
    if (refuseIfNul(providerName, L"providerName", L"getListContainer", out)) return false;
    return orvex::DataSigned::getListContainer(providerName, out.description, out.containers);
}

bool getCertificate(const JSONValue& request, Outputs& out) {
    static const wchar_t action[] = L"getCertificate";
    const KeyFields key(request);
    std::wstring storageType = getStorageType(request);
    if (key.refusedForNul(action, out) || refuseIfNul(storageType, L"storageType", action, out))
        return false;
    HCRYPTPROV handle = 0;
    if (!pageContext(request, handle, out)) return false;
    bool useHandle = hasHandleProvider(request);
    return orvex::DataSigned::getCertificate(handle, key.containerName, key.providerName,
                                             key.password, storageType, useHandle, out.description,
                                             out.certificate);
}

// The file to sign comes from fileDataPath, or from contentFile when that is
// empty; only the one that will be used is looked at, and the content in place.
bool fileSourceHasNul(const JSONValue& request) {
    std::wstring path = getFileDataPathDownloadFile(request);
    if (!path.empty()) return hasNul(path);
    auto content = dataMembers(request).find(L"contentFile");
    return content != dataMembers(request).end() && content->second->IsString() &&
           hasNul(content->second->AsString());
}

// A page that hashed the data itself sends the hash value in digest instead of
// a file: only the raw form signs it, and a file beside it would leave open
// which of the two was meant. Refused before any provider is opened.
bool signGivenDigest(const JSONValue& request, const KeyFields& key, Outputs& out) {
    std::vector<unsigned char> digest;
    const std::wstring signatureType = getSignatureType(request);
    auto content = dataMembers(request).find(L"contentFile");
    const bool withFile = !getFileDataPathDownloadFile(request).empty() ||
                          (content != dataMembers(request).end() && content->second->IsString());
    // A digest is signed raw; the message forms sign a file's content.
    if (!getDigest(request, digest) || withFile ||
        orvex::signatureForm(signatureType) != orvex::SignatureForm::raw) {
        out.description = L"Bad parameter digest in action getSignature";
        PLOGE << out.description;
        return false;
    }
    HCRYPTPROV handle = 0;
    if (!pageContext(request, handle, out)) return false;
    return orvex::DataSigned::signDigest(handle, key.containerName, key.providerName, key.password,
                                         digest, hasHandleProvider(request), out.description,
                                         out.signature);
}

const JSONValue* dataMember(const JSONValue& request, const wchar_t* name) {
    auto found = dataMembers(request).find(name);
    return found == dataMembers(request).end() ? nullptr : found->second;
}

// data.contentDocument, the id beginDocument gave; empty when it is not a string.
std::wstring documentId(const JSONValue& request) {
    const JSONValue* id = dataMember(request, L"contentDocument");
    return id && id->IsString() ? id->AsString() : std::wstring();
}

// The document named by contentDocument, signed as a file by path would be:
// raw by the hash its pieces were hashed into as they came, the message forms
// over its staged file. It ends here, whatever the outcome.
bool signDocument(const JSONValue& request, const KeyFields& key, Outputs& out) {
    static const wchar_t action[] = L"getSignature";
    std::unique_ptr<Document> document = documents().take(documentId(request));
    // A document beside another source would leave open which was meant.
    const bool otherSource = !getFileDataPathDownloadFile(request).empty() ||
                             dataMember(request, L"contentFile") != nullptr || hasDigest(request);
    if (!document || otherSource) {
        out.description = L"Bad parameter contentDocument in action getSignature";
        PLOGE << out.description;
        return false;
    }
    if (document->file.size() != document->size) {
        out.description = L"Error document incomplete, " + std::to_wstring(document->file.size()) +
                          L" of " + std::to_wstring(document->size) +
                          L" bytes received: document dropped";
        PLOGE << out.description;
        return false;
    }
    const std::wstring signatureType = getSignatureType(request);
    const std::wstring storageType = getStorageType(request);
    if (refuseIfNul(signatureType, L"signatureType", action, out) ||
        refuseIfNul(storageType, L"storageType", action, out))
        return false;
    // What was hashed, and how, was fixed when the document began.
    if (orvex::signatureForm(signatureType) != document->form) {
        out.description = L"Bad parameter signatureType in action getSignature";
        PLOGE << out.description << L": not the form the document was begun for";
        return false;
    }
    if (document->form == orvex::SignatureForm::raw && key.providerName != document->providerName) {
        out.description = L"Bad parameter providerName in action getSignature";
        PLOGE << out.description << L": not the provider the document was hashed for";
        return false;
    }
    HCRYPTPROV handle = 0;
    if (!pageContext(request, handle, out)) return false;
    const bool useHandle = hasHandleProvider(request);
    if (document->form == orvex::SignatureForm::raw) {
        std::vector<unsigned char> digest;
        if (!document->hash->value(digest, out.description)) return false;
        return orvex::DataSigned::signDigest(handle, key.containerName, key.providerName,
                                             key.password, digest, useHandle, out.description,
                                             out.signature);
    }
    const std::string tsaUrl =
        document->form == orvex::SignatureForm::cadesT ? configuredTsaUrl() : std::string();
    return orvex::DataSigned::signData(handle, key.containerName, key.providerName, key.password,
                                       document->file.path(), signatureType, storageType, useHandle,
                                       tsaUrl, out.description, out.signature,
                                       out.extras.timeStampTime);
}

bool getSignature(const JSONValue& request, Outputs& out) {
    static const wchar_t action[] = L"getSignature";
    const KeyFields key(request);
    // Every field is checked before the content is staged, so a refused request
    // leaves no file behind. The file's text is the one signing gives an unusable path.
    if (key.refusedForNul(action, out)) {
        documents().take(documentId(request));
        return false;
    }
    if (dataMember(request, L"contentDocument")) return signDocument(request, key, out);
    if (hasDigest(request)) return signGivenDigest(request, key, out);
    if (fileSourceHasNul(request)) {
        out.description = L"Bad parameter fileData in action getSignature";
        PLOGE << out.description;
        return false;
    }
    if (refuseIfNul(getSignatureType(request), L"signatureType", action, out) ||
        refuseIfNul(getStorageType(request), L"storageType", action, out))
        return false;
    // The staged file, if any, lives until the handler returns or throws.
    FileToSign file = getFileDataPath(request);
    std::wstring signatureType = getSignatureType(request);
    std::wstring storageType = getStorageType(request);
    // Without a file signData refuses the request before anything else, the
    // handle included.
    HCRYPTPROV handle = 0;
    if (!file.path.empty() && !pageContext(request, handle, out)) return false;
    bool useHandle = hasHandleProvider(request);
    // The TSA is the administrator's or the user's choice, read when a
    // signature needs it; a page cannot name one.
    const std::string tsaUrl = orvex::signatureForm(signatureType) == orvex::SignatureForm::cadesT
                                   ? configuredTsaUrl()
                                   : std::string();
    bool ok = orvex::DataSigned::signData(handle, key.containerName, key.providerName, key.password,
                                          file.path, signatureType, storageType, useHandle, tsaUrl,
                                          out.description, out.signature, out.extras.timeStampTime);

    // Only a path that came from staging is ours to delete; a file the browser
    // downloaded (fileDataPath) stays where it is.
    if (!file.staged.empty() && !file.staged.remove()) {
        PLOGE << L"Error delete file " << toUtf16(file.path);
    }
    return ok;
}

bool closeCryptoProvider(const JSONValue& request, Outputs& out) {
    if (!hasHandleProvider(request)) {
        out.description = L"Bad parameter handleProvider in action closeCryptoProvider";
        PLOGE << out.description;
        return false;
    }
    HCRYPTPROV handle = 0;
    if (!pageContext(request, handle, out)) return false;
    // The id dies with the request, whatever the release gives: the page has
    // let go of it, and a retry could only meet a context in an unknown state.
    providerHandles().remove(getHandleProvider(request));
    return orvex::DataSigned::closeProvider(handle, out.description);
}

// A JSON number that is a whole count of bytes, exact in a double.
bool byteCount(const JSONValue* value, std::uint64_t& count) {
    if (!value || !value->IsNumber()) return false;
    const double number = value->AsNumber();
    if (!std::isfinite(number) || number < 0 || number != std::floor(number) ||
        number >= 9007199254740992.0)
        return false;
    count = static_cast<std::uint64_t>(number);
    return true;
}

bool beginDocument(const JSONValue& request, Outputs& out) {
    static const wchar_t action[] = L"beginDocument";
    const std::wstring providerName = getProviderName(request);
    const std::wstring signatureType = getSignatureType(request);
    if (refuseIfNul(providerName, L"providerName", action, out) ||
        refuseIfNul(signatureType, L"signatureType", action, out))
        return false;
    std::uint64_t size = 0;
    if (!byteCount(dataMember(request, L"documentSize"), size)) {
        out.description = L"Bad parameter documentSize in action beginDocument";
        PLOGE << out.description;
        return false;
    }
    return documents().begin(providerName, signatureType, size, configuredMaxStagedBytes(),
                             out.extras.contentDocument, out.description);
}

bool appendDocumentPiece(const JSONValue& request, Outputs& out) {
    std::uint64_t taken = 0;
    if (!documents().append(documentId(request), dataMember(request, L"index"),
                            dataMember(request, L"contentPiece"), taken, out.description))
        return false;
    out.extras.bytesTaken = static_cast<long long>(taken);
    return true;
}

bool dropDocument(const JSONValue& request, Outputs& out) {
    if (!documents().take(documentId(request))) {
        out.description = L"Bad parameter contentDocument in action dropDocument";
        PLOGE << out.description;
        return false;
    }
    return true;
}

struct Action {
    const wchar_t* name;
    Handler handler;
};

const Action actions[] = {
    {L"openCryptoProvider", openCryptoProvider},   {L"getListContainer", getListContainer},
    {L"getCertificate", getCertificate},           {L"getSignature", getSignature},
    {L"closeCryptoProvider", closeCryptoProvider}, {L"beginDocument", beginDocument},
    {L"appendDocumentPiece", appendDocumentPiece}, {L"dropDocument", dropDocument},
};

}  // namespace

void processingMessage(const JSONValue& request, std::wstring& result, std::wstring& description,
                       std::wstring& signature, std::wstring& certificate, std::wstring& containers,
                       std::uint64_t* handle) {
    AnswerExtras extras;
    processingMessage(request, result, description, signature, certificate, containers, handle,
                      extras);
}

void processingMessage(const JSONValue& request, std::wstring& result, std::wstring& description,
                       std::wstring& signature, std::wstring& certificate, std::wstring& containers,
                       std::uint64_t* handle, AnswerExtras& extras) {
    std::wstring action = getRequestAction(request);
    PLOGD << L"Action " << action << L"...";

    Outputs out{description, signature, certificate, containers, handle, extras};
    for (const Action& row : actions) {
        if (action == row.name) {
            orvex::DataSigned::takePinTriesLeft();
            const bool ok = row.handler(request, out);
            result = ok ? L"success" : L"error";
            // A wrong PIN: how many tries the container has left, when the
            // provider tells, so the page can say so before the block.
            const long long triesLeft = orvex::DataSigned::takePinTriesLeft();
            if (!ok && triesLeft >= 0) extras.pinTriesLeft = triesLeft;
            return;
        }
    }
    result = L"error";
    description = L"Unknow request action " + action;
    PLOGE << description;
}
