// Certificate retrieval, from the key container or from the store "MY".
#include <cstring>
#include <string>

#include "crypto/CapiHandles.h"
#include "crypto/DataSigned.h"
#include "crypto/ProviderContext.h"
#include "log/Log.h"
#include "staging/Base64.h"
#include "text/Utf.h"

namespace orvex {

namespace {

std::wstring orEmpty(const std::wstring& text, const wchar_t* whenEmpty) {
    return text.empty() ? std::wstring(whenEmpty) : text;
}

}  // namespace

bool DataSigned::getCertificate(HCRYPTPROV handleProvider, const std::wstring& containerName,
                                const std::wstring& providerAlias, const std::wstring& password,
                                const std::wstring& storageType, bool useHandleProvider,
                                std::wstring& description, std::wstring& certificate) {
    PLOGD << L"Start getCertificate...";
    PLOGD << L"Handle provider: " << handleProvider;
    PLOGD << L"Container name: " << orEmpty(containerName, L"is empty");
    PLOGD << L"Provider alias: " << orEmpty(providerAlias, L"is empty");
    PLOGD << L"Password: " << (password.empty() ? L"is empty" : L"is exist");
    PLOGD << L"Storage type: " << orEmpty(storageType, L"is empty(using CONTAINER)");
    PLOGD << L"Use handle provider: " << (useHandleProvider ? L"yes" : L"no");

    auto fetch = storageType == L"STORAGE" ? &DataSigned::getCetificateFromStorage
                                           : &DataSigned::getCetificateFromContainer;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    DWORD keySpec = 0;
    if (!detail::onProviderContext(handleProvider, useHandleProvider, containerName, providerAlias,
                                   password, description, [&](HCRYPTPROV handle) {
                                       return fetch(handle, &bytes, &length, &keySpec, description);
                                   })) {
        return false;
    }
    detail::Bytes owned(bytes);

    certificate = toUtf16(Base64::base64_encode(owned.get(), length));
    PLOGD << L"getCertificate success...";
    return true;
}

bool DataSigned::getCetificateFromContainer(HCRYPTPROV handleProvider, BYTE** certificate,
                                            DWORD* certificateLength, DWORD* keySpec,
                                            std::wstring& description) {
    detail::KeyHandle key;
    PLOGD << L"Start CryptGetUserKey...";
    if (CryptGetUserKey(handleProvider, AT_SIGNATURE, key.out())) {
        PLOGD << L"CryptGetUserKey(AT_SIGNATURE) success...";
        *keySpec = AT_SIGNATURE;
    } else if (CryptGetUserKey(handleProvider, AT_KEYEXCHANGE, key.out())) {
        PLOGD << L"CryptGetUserKey(AT_KEYEXCHANGE) success...";
        *keySpec = AT_KEYEXCHANGE;
    } else {
        key.discard();
        description = systemErrorMessage();
        PLOGE << L"CryptGetUserKey: " << description;
        return false;
    }

    PLOGD << L"Start CryptGetKeyParam(size)...";
    DWORD length = 0;
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &length, 0)) {
        description = systemErrorMessage();
        PLOGE << L"CryptGetKeyParam(size): " << description;
        return false;
    }
    PLOGD << L"CryptGetKeyParam(size) success...";

    detail::Bytes bytes = detail::allocateBytes(length);
    if (!bytes) {
        description = L"Error alloc memory for certificate";
        PLOGE << description;
        return false;
    }
    PLOGD << L"Start CryptGetKeyParam...";
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, bytes.get(), &length, 0)) {
        description = systemErrorMessage();
        PLOGE << L"CryptGetKeyParam: " << description;
        return false;
    }
    PLOGD << L"CryptGetKeyParam success...";

    *certificate = bytes.release();
    *certificateLength = length;
    return true;
}

bool DataSigned::getCetificateFromStorage(HCRYPTPROV handleProvider, BYTE** certificate,
                                          DWORD* certificateLength, DWORD* keySpec,
                                          std::wstring& description) {
    // Declared first so that it closes last, after the key info and the found
    // certificate are gone.
    detail::StoreHandle store;

    PLOGD << L"Start CryptExportPublicKeyInfo(size)...";
    DWORD size = 0;
    if (CryptExportPublicKeyInfo(handleProvider, AT_SIGNATURE, ENCODING_TYPE, nullptr, &size)) {
        PLOGD << L"CryptExportPublicKeyInfo(size)(AT_SIGNATURE) success...";
        *keySpec = AT_SIGNATURE;
    } else if (CryptExportPublicKeyInfo(handleProvider, AT_KEYEXCHANGE, ENCODING_TYPE, nullptr,
                                        &size)) {
        PLOGD << L"CryptExportPublicKeyInfo(size)(AT_KEYEXCHANGE) success...";
        *keySpec = AT_KEYEXCHANGE;
    } else {
        description = systemErrorMessage();
        PLOGE << L"CryptExportPublicKeyInfo(size): " << description;
        return false;
    }

    detail::Bytes keyInfo = detail::allocateBytes(size);
    if (!keyInfo) {
        description = L"Error alloc memory for certificate info";
        PLOGE << description;
        return false;
    }
    auto* publicKeyInfo = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(keyInfo.get());
    PLOGD << L"Start CryptExportPublicKeyInfo...";
    if (!CryptExportPublicKeyInfo(handleProvider, *keySpec, ENCODING_TYPE, publicKeyInfo, &size)) {
        description = systemErrorMessage();
        PLOGE << L"CryptExportPublicKeyInfo: " << description;
        return false;
    }
    PLOGD << L"CryptExportPublicKeyInfo success...";

    PLOGD << L"Start CertOpenSystemStore...";
    store.reset(CertOpenSystemStoreA(handleProvider, "MY"));
    if (!store) {
        description = systemErrorMessage();
        PLOGE << L"CertOpenSystemStore: " << description;
        return false;
    }
    PLOGD << L"CertOpenSystemStore success...";

    // Only the first match counts; nothing else about the certificate is looked at.
    PLOGD << L"Start CertFindCertificateInStore...";
    detail::CertificateHandle found(CertFindCertificateInStore(
        store.get(), ENCODING_TYPE, 0, CERT_FIND_PUBLIC_KEY, publicKeyInfo, nullptr));
    if (!found) {
        description = systemErrorMessage();
        PLOGE << L"CertFindCertificateInStore: " << description;
        return false;
    }
    PLOGD << L"CertFindCertificateInStore success...";

    detail::Bytes bytes = detail::allocateBytes(found->cbCertEncoded);
    if (!bytes) {
        description = L"Error alloc memory for certificate";
        PLOGE << description;
        return false;
    }
    std::memcpy(bytes.get(), found->pbCertEncoded, found->cbCertEncoded);
    *certificateLength = found->cbCertEncoded;
    *certificate = bytes.release();
    return true;
}

}  // namespace orvex
