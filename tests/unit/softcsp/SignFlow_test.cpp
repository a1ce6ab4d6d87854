// The path a user relies on, per provider type: a container made with the real
// orvex-csp, a PIN, a file hashed in 4096-byte chunks, a raw signature and a
// detached PKCS#7 message that the openssl command line verifies, and the
// certificate found in "MY" by the container's public key.
#include <algorithm>
#include <fstream>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

struct FlowCase {
    DWORD type;
    const char* provider;
    ALG_ID algId;
    const char* opensslDigest;
};

std::ostream& operator<<(std::ostream& os, const FlowCase& c) {
    return os << "type " << c.type << " alg 0x" << std::hex << c.algId;
}

const FlowCase kFlowCases[] = {
    {75, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", CALG_GR3411, "-md_gost94"},
    {80, "Crypto-Pro GOST R 34.10-2012 KC1 CSP", CALG_GR3411_2012_256, "-md_gost12_256"},
    {81, "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider", CALG_GR3411_2012_512,
     "-md_gost12_512"},
    {1, "Microsoft Strong Cryptographic Provider", CALG_SHA1, "-sha1"},
    {24, "Microsoft Enhanced RSA and AES Cryptographic Provider", CALG_SHA_256, "-sha256"},
};

class SignFlow : public ::testing::TestWithParam<FlowCase> {
protected:
    void SetUp() override {
        RunResult made =
            csp(home,
                {"create", "--provider-type", std::to_string(GetParam().type), "--container",
                 "flow", "--pin-stdin", "--subject", "CN=Flow Tester,O=Orvex"},
                "12345678\n");
        ASSERT_EQ(made.status, 0) << made.err;
        prov = acquire("flow", GetParam().provider, GetParam().type, "12345678");
        ASSERT_NE(prov, 0u);
        // 3 full chunks and a short one: the chunking must not lose or repeat bytes.
        std::string data;
        for (int i = 0; i < 3 * 4096 + 17; ++i) data += static_cast<char>((i * 7 + 3) & 0xFF);
        dataPath = home.file("data.bin");
        writeFile(dataPath, data);
        Bytes cert = containerCertificate(prov, AT_SIGNATURE);
        writeFile(home.file("cert.der"), str(cert));
        RunResult pem = run({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in",
                             home.file("cert.der"), "-out", home.file("cert.pem")});
        ASSERT_EQ(pem.status, 0) << pem.err;
        RunResult pub =
            run({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in",
                 home.file("cert.der"), "-pubkey", "-noout", "-out", home.file("pub.pem")});
        ASSERT_EQ(pub.status, 0) << pub.err;
    }
    void TearDown() override {
        if (prov) {
            EXPECT_TRUE(CryptReleaseContext(prov, 0));
        }
    }

    int verifyRaw(const std::string& data, const std::string& signature) {
        return run({"openssl", "dgst", "-engine", "gost", GetParam().opensslDigest, "-verify",
                    home.file("pub.pem"), "-signature", signature, data})
            .status;
    }

    TempHome home;
    HCRYPTPROV prov = 0;
    std::string dataPath;
};

TEST_P(SignFlow, RawSignature_reversed_verifiesWithOpenssl) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, GetParam().algId, 0, 0, &hash)) << errorText(GetLastError());
    std::ifstream in(dataPath, std::ios::binary);
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<BYTE*>(chunk),
                                  static_cast<DWORD>(in.gcount()), 0));
    }
    DWORD length = 0;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length))
        << errorText(GetLastError());
    Bytes signature(length);
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length))
        << errorText(GetLastError());
    ASSERT_EQ(length, signature.size());
    EXPECT_TRUE(CryptDestroyHash(hash));

    // CryptoAPI order as it comes, so the unreversed form must fail: the reversal matters.
    writeFile(home.file("sig.capi"), str(signature));
    EXPECT_NE(verifyRaw(dataPath, home.file("sig.capi")), 0);
    std::reverse(signature.begin(), signature.end());
    writeFile(home.file("sig.bin"), str(signature));
    EXPECT_EQ(verifyRaw(dataPath, home.file("sig.bin")), 0);

    std::string tampered = readFile(dataPath);
    tampered[5000] ^= 1;
    writeFile(home.file("tampered.bin"), tampered);
    EXPECT_NE(verifyRaw(home.file("tampered.bin"), home.file("sig.bin")), 0);
}

TEST_P(SignFlow, DetachedPkcs7_verifiesWithOpensslCms) {
    Bytes certDer = containerCertificate(prov, AT_SIGNATURE);
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certDer.data(),
                                     static_cast<DWORD>(certDer.size()));
    ASSERT_NE(cert, nullptr) << errorText(GetLastError());
    CERT_KEY_CONTEXT keyContext{};
    keyContext.cbSize = sizeof keyContext;
    keyContext.hCryptProv = prov;
    keyContext.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID,
                                                  CERT_STORE_NO_CRYPT_RELEASE_FLAG, &keyContext));

    SYSTEMTIME now;
    GetSystemTime(&now);
    FILETIME fileTime;
    ASSERT_TRUE(SystemTimeToFileTime(&now, &fileTime));
    DWORD timeLength = 0;
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, szOID_RSA_signingTime,
                                  &fileTime, nullptr, &timeLength));
    Bytes encodedTime(timeLength);
    ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, szOID_RSA_signingTime,
                                  &fileTime, encodedTime.data(), &timeLength));
    CRYPT_ATTR_BLOB timeBlob{timeLength, encodedTime.data()};
    CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(szOID_RSA_signingTime), 1, &timeBlob};

    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = cert;
    // As the host does: the certificate's own signature algorithm names a GOST
    // key's digest; an RSA key takes the best hash its provider offers, and
    // PROV_RSA_FULL has no SHA-2.
    para.HashAlgorithm.pszObjId = GetParam().type == PROV_RSA_FULL
                                      ? const_cast<LPSTR>("1.3.14.3.2.26")
                                      : cert->pCertInfo->SignatureAlgorithm.pszObjId;
    para.cMsgCert = 1;
    para.rgpMsgCert = &cert;
    para.cAuthAttr = 1;
    para.rgAuthAttr = &attribute;

    // The content goes in as three blocks, one of them empty: the message is
    // over their concatenation, which is the file.
    std::string data = readFile(dataPath);
    const std::size_t cut = data.size() / 3;
    const BYTE* base = reinterpret_cast<const BYTE*>(data.data());
    const BYTE* blobs[] = {base, base + cut, base + cut};
    DWORD sizes[] = {static_cast<DWORD>(cut), 0, static_cast<DWORD>(data.size() - cut)};
    Bytes message(12288);
    DWORD messageLength = static_cast<DWORD>(message.size());
    if (GetParam().type == PROV_RSA_FULL) {
        // A hash the provider type lacks is refused, as Microsoft's PROV_RSA_FULL refuses SHA-2.
        CRYPT_SIGN_MESSAGE_PARA sha256 = para;
        sha256.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
        EXPECT_FALSE(
            CryptSignMessage(&sha256, TRUE, 3, blobs, sizes, message.data(), &messageLength));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
        messageLength = static_cast<DWORD>(message.size());
    }
    ASSERT_TRUE(CryptSignMessage(&para, TRUE, 3, blobs, sizes, message.data(), &messageLength))
        << errorText(GetLastError());
    message.resize(messageLength);
    EXPECT_TRUE(CertFreeCertificateContext(cert));
    writeFile(home.file("msg.p7s"), str(message));

    RunResult verified = run({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform",
                              "DER", "-in", home.file("msg.p7s"), "-content", dataPath, "-CAfile",
                              home.file("cert.pem"), "-out", home.file("content.out")});
    EXPECT_EQ(verified.status, 0) << verified.err;

    // Detached: the content is not in the message. One certificate, the signer's.
    EXPECT_EQ(str(message).find(data.substr(0, 64)), std::string::npos);
    RunResult certs = run({"openssl", "pkcs7", "-engine", "gost", "-inform", "DER", "-in",
                           home.file("msg.p7s"), "-print_certs", "-noout"});
    ASSERT_EQ(certs.status, 0) << certs.err;
    std::size_t subjects = 0;
    for (std::size_t p = certs.out.find("subject="); p != std::string::npos;
         p = certs.out.find("subject=", p + 1)) {
        ++subjects;
    }
    EXPECT_EQ(subjects, 1u) << certs.out;
    RunResult dump = run({"openssl", "cms", "-engine", "gost", "-cmsout", "-print", "-inform",
                          "DER", "-in", home.file("msg.p7s")});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("signingTime"), std::string::npos);
    EXPECT_NE(dump.out.find("messageDigest"), std::string::npos);
    EXPECT_EQ(dump.out.find("SMIMECapabilities"), std::string::npos);
}

TEST_P(SignFlow, StoreSearchByPublicKey_findsTheContainersCertificate) {
    // A certificate of another key comes first in the store's order half of the
    // time; only the key decides.
    ASSERT_EQ(csp(home, {"create", "--provider-type", std::to_string(GetParam().type),
                         "--container", "other"})
                  .status,
              0);
    ASSERT_EQ(csp(home, {"install-cert", "--container", "other"}).status, 0);
    ASSERT_EQ(csp(home, {"install-cert", "--container", "flow"}).status, 0);

    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE,
                                         X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, nullptr, &size));
    std::vector<unsigned long long> storage(size / sizeof(unsigned long long) + 1);
    auto* info = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(storage.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(prov, AT_SIGNATURE,
                                         X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, info, &size));
    HCERTSTORE store = CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT found = CertFindCertificateInStore(
        store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_PUBLIC_KEY, info, nullptr);
    ASSERT_NE(found, nullptr) << errorText(GetLastError());
    EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded),
              containerCertificate(prov, AT_SIGNATURE));
    // Only one certificate carries that key.
    EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                         CERT_FIND_PUBLIC_KEY, info, found),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_TRUE(CertCloseStore(store, 0));
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, SignFlow, ::testing::ValuesIn(kFlowCases));

}  // namespace
