// Token keys through the provider's C API, on the GOST test token of
// tests/pkcs11 (three tries, PIN 1234): what the host's end-to-end tests do
// not reach: the tries a page can read, the key the token does not have, and
// a message with its content inside signed on the token.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <cstdlib>
#include <string>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

const char kGost2012[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const char kContainer[] = "\\\\.\\Orvex GOST test\\GOST 2012-256";

class TokenContainers : public ::testing::Test {
protected:
    void SetUp() override {
        RunResult made = run({"bash", GOSTTOKEN_MAKE, home.file("gost")});
        ASSERT_EQ(made.status, 0) << made.err;
        conf_ = made.out.substr(0, made.out.find('\n'));
        setenv("ORVEX_GOSTTOKEN_CONF", conf_.c_str(), 1);
        setenv("ORVEX_CSP_PKCS11_MODULE", GOSTTOKEN_MODULE, 1);
        ASSERT_TRUE(CryptAcquireContextA(&prov, kContainer, kGost2012, 80, CRYPT_SILENT))
            << errorText(GetLastError());
    }
    void TearDown() override {
        if (prov) CryptReleaseContext(prov, 0);
        unsetenv("ORVEX_CSP_PKCS11_MODULE");
    }
    // The tries PP_ORVEX_PIN_TRIES_LEFT gives, or the error code when it gives none.
    std::pair<bool, DWORD> triesLeft() const {
        DWORD value = 0;
        DWORD size = sizeof value;
        if (!CryptGetProvParam(prov, PP_ORVEX_PIN_TRIES_LEFT, reinterpret_cast<BYTE*>(&value),
                               &size, 0))
            return {false, GetLastError()};
        return {true, value};
    }
    DWORD pinError(const char* pin) const {
        if (CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(pin), 0))
            return 0;
        return GetLastError();
    }

    TempHome home;
    std::string conf_;
    HCRYPTPROV prov = 0;
};

}  // namespace

TEST_F(TokenContainers, PinTriesLeft_comesFromTheTokensFlags_asFarAsTheyTell) {
    using Answer = std::pair<bool, DWORD>;
    // A token that has seen no wrong PIN tells no number.
    EXPECT_EQ(triesLeft(), Answer(false, NTE_BAD_TYPE));
    EXPECT_EQ(pinError("0000"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    // "Count low" alone is no number either.
    EXPECT_EQ(triesLeft(), Answer(false, NTE_BAD_TYPE));
    EXPECT_EQ(pinError("1111"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(triesLeft(), Answer(true, 1));
    EXPECT_EQ(pinError("2222"), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    EXPECT_EQ(triesLeft(), Answer(true, 0));
    // The provider's own counter plays no part: no container files in its home.
    EXPECT_TRUE(test_support::entries(home.file("containers")).empty());
}

TEST_F(TokenContainers, EitherPinParameter_logsIn_andARefusedPinOfferedAgainIsOneGuess) {
    using Answer = std::pair<bool, DWORD>;
    // The host's way: the signature key's parameter, then the exchange key's.
    for (DWORD param : {DWORD{PP_SIGNATURE_PIN}, DWORD{PP_KEYEXCHANGE_PIN}}) {
        EXPECT_FALSE(CryptSetProvParam(prov, param, reinterpret_cast<const BYTE*>("0000"), 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    }
    // One wrong PIN on the token ("count low"), not two (which is its final try).
    EXPECT_EQ(triesLeft(), Answer(false, NTE_BAD_TYPE));
    ASSERT_TRUE(
        CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0))
        << errorText(GetLastError());
    // The token key is the container's signature key; there is no exchange key.
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
    ASSERT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &key)) << errorText(GetLastError());
    EXPECT_TRUE(CryptDestroyKey(key));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("data"), 4, 0));
    DWORD size = 0;
    EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
    Bytes signature(size);
    EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &size))
        << errorText(GetLastError());
    EXPECT_TRUE(CryptDestroyHash(hash));
}

TEST_F(TokenContainers, AttachedMessageWithACallersAttribute_signedOnTheToken_verifies) {
    ASSERT_EQ(pinError("1234"), 0u);
    Bytes certDer = containerCertificate(prov, AT_SIGNATURE);
    writeFile(home.file("cert.der"), str(certDer));
    ASSERT_EQ(run({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in",
                   home.file("cert.der"), "-out", home.file("cert.pem")})
                  .status,
              0);
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certDer.data(),
                                     static_cast<DWORD>(certDer.size()));
    ASSERT_NE(cert, nullptr);
    CERT_KEY_CONTEXT keyContext{};
    keyContext.cbSize = sizeof keyContext;
    keyContext.hCryptProv = prov;
    keyContext.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID,
                                                  CERT_STORE_NO_CRYPT_RELEASE_FLAG, &keyContext));
    // A signing time the caller encoded: one of four signed attributes, which the
    // signature covers in their DER order.
    FILETIME fileTime{0x2AC18000, 0x01D5A5B3};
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
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.643.7.1.1.2.2");
    para.cMsgCert = 1;
    para.rgpMsgCert = &cert;
    para.cAuthAttr = 1;
    para.rgAuthAttr = &attribute;
    const std::string content = "signed on the token, carried inside";
    const BYTE* blocks[] = {reinterpret_cast<const BYTE*>(content.data())};
    DWORD sizes[] = {static_cast<DWORD>(content.size())};
    DWORD length = 0;
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, blocks, sizes, nullptr, &length))
        << errorText(GetLastError());
    Bytes message(length);
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, blocks, sizes, message.data(), &length))
        << errorText(GetLastError());
    message.resize(length);
    EXPECT_TRUE(CertFreeCertificateContext(cert));
    writeFile(home.file("msg.p7s"), str(message));

    RunResult verified = run({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform",
                              "DER", "-in", home.file("msg.p7s"), "-CAfile", home.file("cert.pem"),
                              "-out", home.file("content.out")});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(readFile(home.file("content.out")), content);
    RunResult dump = run({"openssl", "cms", "-engine", "gost", "-cmsout", "-print", "-inform",
                          "DER", "-in", home.file("msg.p7s")});
    // The caller's signing time, not one of the provider's own.
    EXPECT_NE(dump.out.find("Nov 28"), std::string::npos) << dump.out;
}
