// Failures a page or a careless caller can provoke: each must come back as FALSE
// or null with the documented code and a readable text, never a crash.
#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

const char kGost256[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const char kGost512[] = "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

DWORD acquireError(const char* container, const char* provider, DWORD type, DWORD flags = 0) {
    HCRYPTPROV prov = 0;
    if (CryptAcquireContextA(&prov, container, provider, type, flags)) {
        CryptReleaseContext(prov, 0);
        return 0;
    }
    return GetLastError();
}

DWORD pinError(HCRYPTPROV prov, DWORD param, const char* pin) {
    return CryptSetProvParam(prov, param, reinterpret_cast<const BYTE*>(pin), 0) ? 0
                                                                                 : GetLastError();
}

class Errors : public ::testing::Test {
protected:
    void create(const std::vector<std::string>& args) {
        RunResult r = csp(home, args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    TempHome home;
};

TEST_F(Errors, Acquire_badProviderOrContainer_givesDocumentedCodes) {
    create({"create", "--provider-type", "80", "--container", "c80", "--pin", "1"});
    struct Case {
        const char* what;
        const char* container;
        const char* provider;
        DWORD type;
        DWORD flags;
        DWORD code;
    } cases[] = {
        {"unknown provider name", "c80", "No Such CSP", 80, 0, NTE_KEYSET_NOT_DEF},
        {"catalogue provider that is not installed", "c80", "Avest CSP", 420, 0,
         NTE_KEYSET_NOT_DEF},
        {"name and type disagree", "c80", kGost256, 81, 0, NTE_PROV_TYPE_NO_MATCH},
        {"no provider of that type", "c80", nullptr, 25, 0, NTE_PROV_TYPE_NOT_DEF},
        {"unknown container", "nope", kGost256, 80, 0, NTE_BAD_KEYSET},
        {"container of another type", "c80", kGost512, 81, 0, NTE_BAD_KEYSET},
        {"no container without verify context", nullptr, kGost256, 80, 0, NTE_BAD_KEYSET},
        {"path tricks stay names", "../c80", kGost256, 80, 0, NTE_BAD_KEYSET},
        {"flags it does not know", "c80", kGost256, 80, 0x4, NTE_BAD_FLAGS},
        {"key sets are made by orvex-csp", "new", kGost256, 80, CRYPT_NEWKEYSET, NTE_BAD_FLAGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorText(acquireError(c.container, c.provider, c.type, c.flags)),
                  errorText(c.code));
    }
    EXPECT_EQ(acquireError("c80", kGost256, 80), 0u);
    EXPECT_EQ(acquireError(nullptr, kGost256, 80, CRYPT_VERIFYCONTEXT), 0u);
}

TEST_F(Errors, ProvidersConf_uninstallsTheProvidersItLeavesOut) {
    create({"create", "--provider-type", "80", "--container", "c80"});
    ASSERT_EQ(acquireError("c80", "Crypto-Pro GOST R 34.10-2012 KC2 CSP", 80), 0u);
    writeFile(home.file("providers.conf"),
              "# only one GOST 2012 provider here\n80 Crypto-Pro GOST R 34.10-2012 KC1 CSP\n");
    EXPECT_EQ(errorText(acquireError("c80", "Crypto-Pro GOST R 34.10-2012 KC2 CSP", 80)),
              errorText(NTE_KEYSET_NOT_DEF));
    EXPECT_EQ(acquireError("c80", "Crypto-Pro GOST R 34.10-2012 KC1 CSP", 80), 0u);
}

TEST_F(Errors, Pin_wrongOrForAMissingKey_isRefusedAndSigningNeedsIt) {
    create({"create", "--provider-type", "80", "--container", "both", "--pin", "right", "--keys",
            "both"});
    create({"create", "--provider-type", "80", "--container", "xonly", "--pin", "right", "--keys",
            "exchange"});
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "both", kGost256, 80, CRYPT_SILENT));
    EXPECT_EQ(errorText(pinError(prov, PP_SIGNATURE_PIN, "wrong")), errorText(SCARD_W_WRONG_CHV));
    EXPECT_EQ(errorText(pinError(prov, PP_SIGNATURE_PIN, "")), errorText(SCARD_W_WRONG_CHV));

    // The public parts need no PIN; the private key does.
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    EXPECT_FALSE(containerCertificate(prov, AT_SIGNATURE).empty());
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    DWORD length = 0;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
    BYTE signature[64];
    length = sizeof signature;
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length));
    EXPECT_EQ(errorText(GetLastError()), errorText(SCARD_W_CARD_NOT_AUTHENTICATED));

    // The signature PIN opens the container's other key as well.
    EXPECT_EQ(pinError(prov, PP_SIGNATURE_PIN, "right"), 0u);
    length = sizeof signature;
    EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length));
    length = sizeof signature;
    EXPECT_TRUE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &length));
    CryptDestroyHash(hash);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    // Only a key-exchange key: the signature PIN says "no key", the host's fallback works.
    ASSERT_TRUE(CryptAcquireContextA(&prov, "xonly", kGost256, 80, CRYPT_SILENT));
    EXPECT_EQ(errorText(pinError(prov, PP_SIGNATURE_PIN, "right")), errorText(NTE_NO_KEY));
    EXPECT_EQ(pinError(prov, PP_KEYEXCHANGE_PIN, "right"), 0u);
    EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    EXPECT_EQ(errorText(GetLastError()), errorText(NTE_NO_KEY));
    CryptReleaseContext(prov, 0);
}

TEST_F(Errors, Handles_forgedClosedOrOfAnotherKind_areInvalid) {
    create({"create", "--provider-type", "80", "--container", "c"});
    HCRYPTPROV prov = acquire("c", kGost256, 80, nullptr);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    // Handles are small numbers that a page can send back exactly as JSON numbers.
    EXPECT_LT(prov, 1ull << 53);

    HCRYPTKEY k2 = 0;
    HCRYPTHASH h2 = 0;
    DWORD length = 0;
    BYTE byte = 0;
    const HCRYPTPROV forged[] = {0, 987654321, 0xFFFFFFFFFFFFFFFFull, key, hash};
    for (HCRYPTPROV bad : forged) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CryptGetUserKey(bad, AT_SIGNATURE, &k2));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(
            CryptSetProvParam(bad, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1"), 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(CryptCreateHash(bad, CALG_GR3411_2012_256, 0, 0, &h2));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(CryptReleaseContext(bad, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_FALSE(CryptHashData(prov, &byte, 1, 0));  // a provider is not a hash
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CryptGetKeyParam(hash, KP_CERTIFICATE, nullptr, &length, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Closed handles stay closed: numbers are never reused.
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_FALSE(CryptHashData(hash, &byte, 1, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HCRYPTPROV again = acquire("c", kGost256, 80, nullptr);
    EXPECT_NE(again, prov);
    CryptReleaseContext(again, 0);

    // A certificate context pointer that is not live is refused, not read.
    CERT_CONTEXT fake{};
    EXPECT_FALSE(CertFreeCertificateContext(&fake));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CertCloseStore(reinterpret_cast<HCERTSTORE>(12345), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Errors, ShortBuffers_giveMoreDataAndTheSize) {
    create({"create", "--provider-type", "80", "--container", "a-much-longer-name"});
    create({"create", "--provider-type", "80", "--container", "b"});
    HCRYPTPROV prov = acquire("b", kGost256, 80, nullptr);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    FILETIME ft{0x12345678, 0x01D00000};
    HCRYPTPROV lister = 0;
    ASSERT_TRUE(CryptAcquireContextA(&lister, nullptr, kGost256, 80, CRYPT_VERIFYCONTEXT));

    struct Case {
        const char* what;
        std::function<BOOL(BYTE*, DWORD*)> call;
    } cases[] = {
        {"KP_CERTIFICATE",
         [&](BYTE* b, DWORD* n) { return CryptGetKeyParam(key, KP_CERTIFICATE, b, n, 0); }},
        {"CryptSignHashA",
         [&](BYTE* b, DWORD* n) { return CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, b, n); }},
        {"CryptExportPublicKeyInfo",
         [&](BYTE* b, DWORD* n) {
             return CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding,
                                             reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(b), n);
         }},
        {"CryptEncodeObject",
         [&](BYTE* b, DWORD* n) {
             return CryptEncodeObject(kEncoding, szOID_RSA_signingTime, &ft, b, n);
         }},
        {"PP_NAME", [&](BYTE* b, DWORD* n) { return CryptGetProvParam(prov, PP_NAME, b, n, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD size = 0;
        ASSERT_TRUE(c.call(nullptr, &size)) << errorText(GetLastError());
        ASSERT_GT(size, 1u);
        std::vector<unsigned long long> buffer(size / 8 + 2, 0);
        DWORD shortSize = size - 1;
        EXPECT_FALSE(c.call(reinterpret_cast<BYTE*>(buffer.data()), &shortSize));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(shortSize, size);
        DWORD fullSize = size;
        EXPECT_TRUE(c.call(reinterpret_cast<BYTE*>(buffer.data()), &fullSize));
        EXPECT_EQ(fullSize, size);
    }

    // Enumeration: the size query covers the longest name; names come in byte order
    // and a short buffer does not skip a name.
    DWORD size = 0;
    ASSERT_TRUE(CryptGetProvParam(lister, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST));
    EXPECT_EQ(size, std::strlen("a-much-longer-name") + 1);
    char name[64];
    DWORD length = 3;
    EXPECT_FALSE(CryptGetProvParam(lister, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name),
                                   &length, CRYPT_FIRST));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    std::vector<std::string> names;
    DWORD flag = CRYPT_FIRST;
    for (;;) {
        length = size;
        if (!CryptGetProvParam(lister, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length,
                               flag))
            break;
        names.emplace_back(name);
        flag = CRYPT_NEXT;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(names, (std::vector<std::string>{"a-much-longer-name", "b"}));

    CryptReleaseContext(lister, 0);
    CryptDestroyHash(hash);
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
}

TEST_F(Errors, Algorithms_unknownOrOfTheWrongSize_areRefusedWithoutCrash) {
    create({"create", "--provider-type", "81", "--container", "strong", "--keys", "both"});
    HCRYPTPROV prov = acquire("strong", kGost512, 81, nullptr);
    HCRYPTHASH hash = 0;
    for (ALG_ID bad : {0u, 0x8003u, ALG_ID{CALG_SHA1}, ALG_ID{CALG_GR3411}, 0x8028u}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CryptCreateHash(prov, bad, 0, 0, &hash));
        EXPECT_EQ(errorText(GetLastError()), errorText(NTE_BAD_ALGID));
    }
    // The 512-bit key takes only the 512-bit hash; the engine would abort on the 256-bit one.
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    BYTE signature[128];
    DWORD length = sizeof signature;
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length));
    EXPECT_EQ(errorText(GetLastError()), errorText(NTE_BAD_HASH));
    CryptDestroyHash(hash);

    // CryptSignMessage with OIDs that name no digest this key can use.
    Bytes der = containerCertificate(prov, AT_SIGNATURE);
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    CERT_KEY_CONTEXT kc{};
    kc.cbSize = sizeof kc;
    kc.hCryptProv = prov;
    kc.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID,
                                                  CERT_STORE_NO_CRYPT_RELEASE_FLAG, &kc));
    const BYTE data[] = "abc";
    const BYTE* blobs[] = {data};
    DWORD sizes[] = {3};
    for (const char* oid : {"1.2.3.4", "1.2.643.7.1.1.3.2", "1.2.840.113549.1.1.5", "", "junk"}) {
        SCOPED_TRACE(oid);
        CRYPT_SIGN_MESSAGE_PARA para{};
        para.cbSize = sizeof para;
        para.dwMsgEncodingType = kEncoding;
        para.pSigningCert = cert;
        para.HashAlgorithm.pszObjId = const_cast<LPSTR>(oid);
        BYTE out[12288];
        DWORD outLength = sizeof out;
        EXPECT_FALSE(CryptSignMessage(&para, TRUE, 1, blobs, sizes, out, &outLength));
        EXPECT_EQ(errorText(GetLastError()), errorText(CRYPT_E_UNKNOWN_ALGO));
    }
    // The right digest works, and a short buffer gets the size.
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEncoding;
    para.pSigningCert = cert;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.7.1.1.2.3");
    BYTE small[16];
    DWORD smallLength = sizeof small;
    EXPECT_FALSE(CryptSignMessage(&para, TRUE, 1, blobs, sizes, small, &smallLength));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_GT(smallLength, 200u);
    std::vector<BYTE> big(smallLength);
    DWORD bigLength = smallLength;
    EXPECT_TRUE(CryptSignMessage(&para, TRUE, 1, blobs, sizes, big.data(), &bigLength))
        << errorText(GetLastError());

    // Without a key context the certificate cannot sign.
    PCCERT_CONTEXT bare =
        CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    para.pSigningCert = bare;
    bigLength = static_cast<DWORD>(big.size());
    EXPECT_FALSE(CryptSignMessage(&para, TRUE, 1, blobs, sizes, big.data(), &bigLength));
    EXPECT_EQ(errorText(GetLastError()), errorText(CRYPT_E_NO_KEY_PROPERTY));
    CertFreeCertificateContext(bare);
    CertFreeCertificateContext(cert);
    CryptReleaseContext(prov, 0);
}

TEST(CertificateDecoding, BadDer_isRefusedWithAsn1Codes) {
    struct Case {
        const char* what;
        Bytes der;
        DWORD code;
    } cases[] = {
        {"empty", {}, CRYPT_E_ASN1_EOD},
        {"not a SEQUENCE", {0x04, 0x01, 0x00}, CRYPT_E_ASN1_BADTAG},
        {"cut SEQUENCE", {0x30, 0x82, 0x01, 0x00, 0x30}, CRYPT_E_ASN1_ERROR},
        {"SEQUENCE of garbage", {0x30, 0x03, 0x02, 0x01, 0x05}, CRYPT_E_ASN1_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CertCreateCertificateContext(kEncoding, c.der.empty() ? nullptr : c.der.data(),
                                               static_cast<DWORD>(c.der.size())),
                  nullptr);
        EXPECT_EQ(errorText(GetLastError()), errorText(c.code));
    }
}

TEST_F(Errors, CertificateContext_decodesTheFieldsCallersRead) {
    create({"create", "--provider-type", "80", "--container", "c", "--subject", "CN=Decoded",
            "--days", "10"});
    HCRYPTPROV prov = acquire("c", kGost256, 80, nullptr);
    Bytes der = containerCertificate(prov, AT_SIGNATURE);
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded), der);
    const CERT_INFO& info = *cert->pCertInfo;
    EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2");
    EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    EXPECT_EQ(info.dwVersion, 2u);
    EXPECT_GT(info.SerialNumber.cbData, 0u);
    ASSERT_GT(info.Subject.cbData, 0u);
    EXPECT_EQ(Bytes(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData),
              Bytes(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData));
    EXPECT_NE(
        std::string(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData).find("Decoded"),
        std::string::npos);
    auto ticks = [](FILETIME t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    EXPECT_EQ((ticks(info.NotAfter) - ticks(info.NotBefore)) / 10000000ull, 10ull * 86400);
    // The same key in the certificate and in the container.
    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, nullptr, &size));
    std::vector<unsigned long long> storage(size / 8 + 1);
    auto* key = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(storage.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEncoding, key, &size));
    EXPECT_TRUE(CertComparePublicKeyInfo(
        kEncoding, key, const_cast<PCERT_PUBLIC_KEY_INFO>(&info.SubjectPublicKeyInfo)));
    EXPECT_TRUE(CertFreeCertificateContext(cert));
    CryptReleaseContext(prov, 0);
}

TEST(ErrorTexts, EveryRaisedCode_hasAReadableTextWithoutLineBreak) {
    const DWORD codes[] = {ERROR_INVALID_HANDLE,
                           ERROR_INVALID_PARAMETER,
                           ERROR_MORE_DATA,
                           ERROR_NO_MORE_ITEMS,
                           ERROR_FILE_NOT_FOUND,
                           E_INVALIDARG,
                           NTE_BAD_KEYSET,
                           NTE_KEYSET_NOT_DEF,
                           NTE_PROV_TYPE_NOT_DEF,
                           NTE_PROV_TYPE_NO_MATCH,
                           NTE_PROV_DLL_NOT_FOUND,
                           NTE_PROVIDER_DLL_FAIL,
                           NTE_BAD_ALGID,
                           NTE_NO_KEY,
                           NTE_BAD_HASH,
                           NTE_BAD_HASH_STATE,
                           NTE_BAD_FLAGS,
                           NTE_BAD_TYPE,
                           NTE_BAD_KEY,
                           NTE_BAD_LEN,
                           NTE_BAD_PUBLIC_KEY,
                           NTE_KEYSET_ENTRY_BAD,
                           NTE_FAIL,
                           NTE_PERM,
                           NTE_NO_MEMORY,
                           NTE_EXISTS,
                           SCARD_W_WRONG_CHV,
                           SCARD_W_CARD_NOT_AUTHENTICATED,
                           SCARD_E_NO_SUCH_CERTIFICATE,
                           CRYPT_E_NOT_FOUND,
                           CRYPT_E_EXISTS,
                           CRYPT_E_UNKNOWN_ALGO,
                           CRYPT_E_OID_FORMAT,
                           CRYPT_E_NO_KEY_PROPERTY,
                           CRYPT_E_MSG_ERROR,
                           CRYPT_E_INVALID_MSG_TYPE,
                           CRYPT_E_HASH_VALUE,
                           CRYPT_E_INVALID_INDEX,
                           CRYPT_E_CONTROL_TYPE,
                           CRYPT_E_SIGNER_NOT_FOUND,
                           CRYPT_E_ATTRIBUTES_MISSING,
                           CRYPT_E_UNEXPECTED_MSG_TYPE,
                           CRYPT_E_NO_SIGNER,
                           CRYPT_E_ASN1_LARGE,
                           ERROR_NOT_SUPPORTED,
                           CRYPT_E_ASN1_BADTAG,
                           CRYPT_E_ASN1_ERROR,
                           CRYPT_E_ASN1_EOD,
                           CRYPT_E_ASN1_CORRUPT};
    for (DWORD code : codes) {
        SCOPED_TRACE(errorText(code));
        char* text = nullptr;
        DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                      nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(length, std::strlen(text));
        EXPECT_GT(length, 5u);
        EXPECT_EQ(std::strchr(text, '\n'), nullptr);
        EXPECT_EQ(std::strchr(text, '\r'), nullptr);
        EXPECT_EQ(LocalFree(text), nullptr);
    }
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             0x12345678, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr),
              0u);
    EXPECT_EQ(text, nullptr);
}

}  // namespace

// A hash value set with HP_HASHVAL is the hash's value: read back unchanged, and
// the hash takes no more data; only HP_HASHVAL can be set, with no flags.
TEST_F(Errors, SetHashValue_isTheValueAndFinishesTheHash) {
    create({"create", "--provider-type", "80", "--container", "v"});
    HCRYPTPROV prov = acquire("v", kGost256, 80, nullptr);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    BYTE value[32];
    for (int i = 0; i < 32; ++i) value[i] = static_cast<BYTE>(i * 7 + 1);
    EXPECT_FALSE(CryptSetHashParam(hash, HP_HASHVAL, value, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_FALSE(CryptSetHashParam(hash, HP_HASHSIZE, value, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_FALSE(CryptSetHashParam(hash, HP_HASHVAL, nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value, 0));
    BYTE read[32] = {};
    DWORD length = sizeof read;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, read, &length, 0));
    EXPECT_EQ(length, 32u);
    EXPECT_TRUE(std::equal(value, value + 32, read));
    const BYTE more = 0;
    EXPECT_FALSE(CryptHashData(hash, &more, 1, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
}
