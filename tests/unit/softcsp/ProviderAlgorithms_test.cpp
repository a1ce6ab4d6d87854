// What each provider type offers, as Microsoft's providers of those types do:
// PP_ENUMALGS lists the hashes and the signature algorithm, and a hash the type
// lacks (SHA-2 on PROV_RSA_FULL) is refused for hashing and for messages alike.
// And the store's ownership of a provider handle given to CertOpenSystemStoreA.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

const char kRsaFull[] = "Microsoft Strong Cryptographic Provider";
const char kRsaAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
const char kGost256[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

HCRYPTPROV verifyContext(const char* provider, DWORD type) {
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextA(&prov, nullptr, provider, type, CRYPT_VERIFYCONTEXT))
        << errorText(GetLastError());
    return prov;
}

// The whole list, CRYPT_FIRST then CRYPT_NEXT until ERROR_NO_MORE_ITEMS.
std::vector<PROV_ENUMALGS> enumerate(HCRYPTPROV prov) {
    std::vector<PROV_ENUMALGS> list;
    for (DWORD flag = CRYPT_FIRST;; flag = CRYPT_NEXT) {
        PROV_ENUMALGS entry{};
        DWORD length = sizeof entry;
        if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &length, flag)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            return list;
        }
        EXPECT_EQ(length, sizeof entry);
        EXPECT_EQ(entry.dwNameLen, std::string(entry.szName).size() + 1);
        list.push_back(entry);
        if (list.size() > 50) return list;
    }
}

std::vector<ALG_ID> ids(const std::vector<PROV_ENUMALGS>& list) {
    std::vector<ALG_ID> result;
    result.reserve(list.size());
    for (const PROV_ENUMALGS& entry : list) result.push_back(entry.aiAlgid);
    return result;
}

}  // namespace

TEST(ProviderAlgorithms, enumAlgs_listsTheTypesHashesAndSignatureAlgorithm) {
    TempHome home;
    struct Case {
        const char* provider;
        DWORD type;
        std::vector<ALG_ID> algorithms;
    };
    const Case cases[] = {
        {kRsaFull, PROV_RSA_FULL, {CALG_SHA1, CALG_MD5, CALG_RSA_SIGN}},
        {kRsaAes,
         PROV_RSA_AES,
         {CALG_SHA1, CALG_MD5, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512, CALG_RSA_SIGN}},
        {kGost256, PROV_GOST_2012_256, {CALG_GR3411_2012_256, CALG_GR3410_12_256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.provider);
        HCRYPTPROV prov = verifyContext(c.provider, c.type);
        ASSERT_NE(prov, 0u);
        const std::vector<PROV_ENUMALGS> list = enumerate(prov);
        EXPECT_EQ(ids(list), c.algorithms);
        // Past the end it stays at the end; CRYPT_FIRST starts again.
        PROV_ENUMALGS entry{};
        DWORD length = sizeof entry;
        EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &length,
                                       CRYPT_NEXT));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        EXPECT_EQ(ids(enumerate(prov)), c.algorithms);
        // Every hash listed can be made; nothing else can.
        for (ALG_ID hashId :
             {CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_512, CALG_GR3411_2012_256}) {
            SCOPED_TRACE(hashId);
            HCRYPTHASH hash = 0;
            const bool listed =
                std::find(c.algorithms.begin(), c.algorithms.end(), hashId) != c.algorithms.end();
            EXPECT_EQ(CryptCreateHash(prov, hashId, 0, 0, &hash) != FALSE, listed);
            if (hash) {
                CryptDestroyHash(hash);
            } else {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
            }
        }
        EXPECT_TRUE(CryptReleaseContext(prov, 0));
    }
}

TEST(ProviderAlgorithms, enumAlgs_sizeQueryAndShortBufferDoNotMoveOn) {
    TempHome home;
    HCRYPTPROV prov = verifyContext(kRsaFull, PROV_RSA_FULL);
    ASSERT_NE(prov, 0u);
    DWORD length = 0;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMALGS, nullptr, &length, CRYPT_FIRST));
    EXPECT_EQ(length, sizeof(PROV_ENUMALGS));
    PROV_ENUMALGS entry{};
    length = sizeof entry - 1;
    EXPECT_FALSE(CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &length,
                                   CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    length = sizeof entry;
    ASSERT_TRUE(CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &length,
                                  CRYPT_FIRST));
    EXPECT_EQ(entry.aiAlgid, static_cast<ALG_ID>(CALG_SHA1));
    EXPECT_EQ(entry.dwBitLen, 160u);
    EXPECT_STREQ(entry.szName, "SHA-1");
    ASSERT_TRUE(
        CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &length, CRYPT_NEXT));
    EXPECT_EQ(entry.aiAlgid, static_cast<ALG_ID>(CALG_MD5));
    EXPECT_FALSE(
        CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&entry), &length, 0x80));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

// Wine's crypt32 keeps a provider handle given to CertOpenSystemStoreA and
// releases it in CertCloseStore, unless CERT_STORE_NO_CRYPT_RELEASE_FLAG.
TEST(ProviderAlgorithms, storeOpenedOnAContext_releasesItWhenItCloses) {
    TempHome home;
    for (DWORD flags : {DWORD{0}, DWORD{CERT_STORE_NO_CRYPT_RELEASE_FLAG}}) {
        SCOPED_TRACE(flags);
        HCRYPTPROV prov = verifyContext(kRsaFull, PROV_RSA_FULL);
        ASSERT_NE(prov, 0u);
        HCERTSTORE store = CertOpenSystemStoreA(prov, "MY");
        ASSERT_NE(store, nullptr) << errorText(GetLastError());
        EXPECT_TRUE(CertCloseStore(store, flags));
        if (flags == 0) {
            EXPECT_FALSE(CryptReleaseContext(prov, 0));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        } else {
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        }
    }
    // Without a handle the store owns none; a handle that is none is refused.
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_EQ(CertOpenSystemStoreA(987654, "MY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// CryptGenRandom on any context of the provider: bytes that differ from call to
// call (a nonce must never repeat), none on a handle that is not a context.
TEST(ProviderAlgorithms, genRandom_fillsTheBuffer_onAContextOnly) {
    TempHome home;
    const HCRYPTPROV prov = verifyContext(kGost256, 80);
    ASSERT_NE(prov, 0u);
    std::vector<BYTE> first(32, 0), second(32, 0);
    ASSERT_TRUE(CryptGenRandom(prov, 32, first.data())) << errorText(GetLastError());
    ASSERT_TRUE(CryptGenRandom(prov, 32, second.data())) << errorText(GetLastError());
    EXPECT_NE(first, std::vector<BYTE>(32, 0));
    EXPECT_NE(first, second);
    EXPECT_FALSE(CryptGenRandom(prov, 8, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    BYTE byte = 0;
    EXPECT_FALSE(CryptGenRandom(prov + 1000, 1, &byte));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
}
