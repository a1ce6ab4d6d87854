// Certificate retrieval, from the key container or from the store "MY".
#include <cstring>
#include <string>

#include "crypto/CapiHandles.h"
#include "crypto/CheckedStep.h"
#include "crypto/DataSigned.h"
#include "crypto/ProviderContext.h"
#include "log/Log.h"
#include "staging/Base64.h"
#include "text/Utf.h"

namespace orvex {

using detail::orEmpty;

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
    const auto userKey = CHECKED_STEP(description, L"CryptGetUserKey");
    const DWORD spec = userKey.eitherKey(
        [&](DWORD tried) { return CryptGetUserKey(handleProvider, tried, key.out()); });
    if (spec == 0) {
        key.discard();
        return false;
    }
    userKey.succeeded(detail::keySpecQualifier(spec));
    *keySpec = spec;

    DWORD length = 0;
    const auto sizeQuery = CHECKED_STEP(description, L"CryptGetKeyParam(size)");
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &length, 0)) {
        // Microsoft's software providers keep no certificate on a key and say so
        // with NTE_BAD_TYPE: the key's certificate is then the one in "MY" that
        // carries its public key. Any other failure is the container's answer.
        if (GetLastError() != static_cast<DWORD>(NTE_BAD_TYPE)) return sizeQuery.failed();
        PLOGD << L"CryptGetKeyParam(KP_CERTIFICATE) not supported, looking in the store...";
        key.reset();
        return getCetificateFromStorage(handleProvider, certificate, certificateLength, keySpec,
                                        description);
    }
    sizeQuery.succeeded();
    detail::Bytes bytes = detail::allocateBytes(length);
    if (!bytes) return REFUSE(description, L"Error alloc memory for certificate");
    if (!CHECKED_CALL(description, L"CryptGetKeyParam",
                      CryptGetKeyParam(key.get(), KP_CERTIFICATE, bytes.get(), &length, 0))) {
        return false;
    }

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

    DWORD size = 0;
    const auto sizeQuery = CHECKED_STEP(description, L"CryptExportPublicKeyInfo(size)");
    const DWORD spec = sizeQuery.eitherKey([&](DWORD tried) {
        return CryptExportPublicKeyInfo(handleProvider, tried, ENCODING_TYPE, nullptr, &size);
    });
    if (spec == 0) return false;
    sizeQuery.succeeded(detail::keySpecQualifier(spec));
    *keySpec = spec;

    detail::Bytes keyInfo = detail::allocateBytes(size);
    if (!keyInfo) return REFUSE(description, L"Error alloc memory for certificate info");
    auto* publicKeyInfo = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(keyInfo.get());
    if (!CHECKED_CALL(
            description, L"CryptExportPublicKeyInfo",
            CryptExportPublicKeyInfo(handleProvider, spec, ENCODING_TYPE, publicKeyInfo, &size))) {
        return false;
    }

    // Without the provider handle: the parameter is documented as unused (NULL),
    // and an implementation that takes it releases it when the store closes,
    // which would close the page's context under it.
    store.reset(CHECKED_CALL(description, L"CertOpenSystemStore", CertOpenSystemStoreA(0, "MY")));
    if (!store) return false;

    // Only the first match counts; nothing else about the certificate is looked at.
    detail::CertificateHandle found(
        CHECKED_CALL(description, L"CertFindCertificateInStore",
                     CertFindCertificateInStore(store.get(), ENCODING_TYPE, 0, CERT_FIND_PUBLIC_KEY,
                                                publicKeyInfo, nullptr)));
    if (!found) return false;

    detail::Bytes bytes = detail::allocateBytes(found->cbCertEncoded);
    if (!bytes) return REFUSE(description, L"Error alloc memory for certificate");
    std::memcpy(bytes.get(), found->pbCertEncoded, found->cbCertEncoded);
    *certificateLength = found->cbCertEncoded;
    *certificate = bytes.release();
    return true;
}

}  // namespace orvex
