#include "Dispatch.h"

#include "DataFile.h"
#include "DataSigned.h"
#include "Log.h"
#include "RequestFields.h"
#include "Utf.h"

namespace {

struct Outputs {
    std::wstring& description;
    std::wstring& signature;
    std::wstring& certificate;
    std::wstring& containers;
    std::uint64_t* handle;
};

using Handler = bool (*)(const JSONValue& request, Outputs& out);

bool openCryptoProvider(const JSONValue& request, Outputs& out) {
    std::wstring containerName = getContainerName(request);
    std::wstring providerName = getProviderName(request);
    std::wstring password = getPassword(request);
    HCRYPTPROV handle = 0;
    bool ok = orvex::DataSigned::openProvider(containerName, providerName, password,
                                              out.description, &handle);
    if (ok) *out.handle = handle;
    return ok;
}

bool getListContainer(const JSONValue& request, Outputs& out) {
    std::wstring providerName = getProviderName(request);
    return orvex::DataSigned::getListContainer(providerName, out.description, out.containers);
}

bool getCertificate(const JSONValue& request, Outputs& out) {
    std::wstring containerName = getContainerName(request);
    std::wstring providerName = getProviderName(request);
    std::wstring password = getPassword(request);
    std::wstring storageType = getStorageType(request);
    HCRYPTPROV handle = getHandleProvider(request);
    bool useHandle = hasHandleProvider(request);
    return orvex::DataSigned::getCertificate(handle, containerName, providerName, password,
                                             storageType, useHandle, out.description,
                                             out.certificate);
}

bool getSignature(const JSONValue& request, Outputs& out) {
    std::wstring containerName = getContainerName(request);
    std::wstring providerName = getProviderName(request);
    std::wstring password = getPassword(request);
    std::wstring filePath = getFileDataPath(request);
    std::wstring signatureType = getSignatureType(request);
    std::wstring storageType = getStorageType(request);
    HCRYPTPROV handle = getHandleProvider(request);
    bool useHandle = hasHandleProvider(request);
    bool ok = orvex::DataSigned::signData(handle, containerName, providerName, password, filePath,
                                          signatureType, storageType, useHandle, out.description,
                                          out.signature);

    // Only a path that came from staging is ours to delete; a file the browser
    // downloaded (fileDataPath) stays where it is.
    if (getFileDataPathDownloadFile(request).empty() && !filePath.empty()) {
        if (!removeDataFile(toUtf8(filePath))) {
            PLOGE << L"Error delete file " << filePath;
        }
    }
    return ok;
}

bool closeCryptoProvider(const JSONValue& request, Outputs& out) {
    if (!hasHandleProvider(request)) {
        out.description = L"Bad parameter handleProvider in action closeCryptoProvider";
        PLOGE << out.description;
        return false;
    }
    HCRYPTPROV handle = getHandleProvider(request);
    return orvex::DataSigned::closeProvider(handle, out.description);
}

struct Action {
    const wchar_t* name;
    Handler handler;
};

const Action actions[] = {
    {L"openCryptoProvider", openCryptoProvider},   {L"getListContainer", getListContainer},
    {L"getCertificate", getCertificate},           {L"getSignature", getSignature},
    {L"closeCryptoProvider", closeCryptoProvider},
};

}  // namespace

void processingMessage(const JSONValue& request, std::wstring& result, std::wstring& description,
                       std::wstring& signature, std::wstring& certificate, std::wstring& containers,
                       std::uint64_t* handle) {
    std::wstring action = getRequestAction(request);
    PLOGD << L"Action " << action << L"...";

    Outputs out{description, signature, certificate, containers, handle};
    for (const Action& row : actions) {
        if (action == row.name) {
            result = row.handler(request, out) ? L"success" : L"error";
            return;
        }
    }
    result = L"error";
    description = L"Unknow request action " + action;
    PLOGE << description;
}
