#include "crypto/DocumentHash.h"

#include <algorithm>

#include "crypto/CheckedStep.h"
#include "crypto/DataSigned.h"
#include "log/Log.h"

namespace orvex {

bool DocumentHash::begin(const std::wstring& providerAlias, std::wstring& description) {
    const char* providerName = DataSigned::checkNameProv(providerAlias);
    if (providerName == nullptr) {
        description = L"Bad parameter providerName in action beginDocument";
        PLOGE << L"DocumentHash: " << description;
        return false;
    }
    const DWORD providerType = DataSigned::checkTypeProv(providerAlias);
    const DWORD algId = DataSigned::checkHashAlg(providerAlias);
    PLOGD << L"Document hash: provider type " << providerType << L", algId " << algId;
    if (!CHECKED_CALL(description, L"CryptAcquireContext",
                      CryptAcquireContextA(context_.out(), nullptr, providerName, providerType,
                                           CRYPT_VERIFYCONTEXT))) {
        context_.discard();
        return false;
    }
    if (!CHECKED_CALL(description, L"CryptCreateHash",
                      CryptCreateHash(context_.get(), algId, 0, 0, hash_.out()))) {
        hash_.discard();
        context_.reset();
        return false;
    }
    return true;
}

bool DocumentHash::update(const unsigned char* bytes, std::size_t size, std::wstring& description) {
    for (std::size_t offset = 0; offset < size; offset += BUFFERSIZE) {
        const std::size_t chunk = std::min<std::size_t>(BUFFERSIZE, size - offset);
        if (!CryptHashData(hash_.get(), bytes + offset, static_cast<DWORD>(chunk), 0)) {
            description = DataSigned::systemErrorMessage();
            PLOGE << L"CryptHashData: " << description;
            return false;
        }
    }
    return true;
}

bool DocumentHash::value(std::vector<unsigned char>& digest, std::wstring& description) {
    DWORD size = 0;
    DWORD sizeLength = sizeof size;
    if (!CHECKED_CALL(description, L"CryptGetHashParam",
                      CryptGetHashParam(hash_.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size),
                                        &sizeLength, 0))) {
        return false;
    }
    digest.assign(size, 0);
    DWORD length = size;
    if (!CHECKED_CALL(description, L"CryptGetHashParam",
                      CryptGetHashParam(hash_.get(), HP_HASHVAL, digest.data(), &length, 0))) {
        digest.clear();
        return false;
    }
    digest.resize(length);
    return true;
}

}  // namespace orvex
