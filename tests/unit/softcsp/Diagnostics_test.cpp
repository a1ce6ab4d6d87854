// Fault injection and the call log, which other tests use to reach the host's
// failure paths through the real process.
#include <openssl/err.h>

#include <cstdlib>

#include "softcsp/src/Runtime.h"
#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

const char kGost256[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(csp(home, {"create", "--provider-type", "80", "--container", "c1", "--pin",
                             "secret-pin"})
                      .status,
                  0);
    }
    void TearDown() override {
        unsetenv("ORVEX_CSP_FAULTS");
        unsetenv("ORVEX_CSP_CALL_LOG");
        softcsp::reloadRuntimeConfig();
    }
    BOOL acquireOnce() {
        HCRYPTPROV prov = 0;
        BOOL ok = CryptAcquireContextA(&prov, "c1", kGost256, 80, 0);
        if (ok) CryptReleaseContext(prov, 0);
        return ok;
    }
    TempHome home;
};

TEST_F(Diagnostics, Faults_failTheNthCallOrEveryCall_withTheGivenCode) {
    setenv("ORVEX_CSP_FAULTS", "CryptAcquireContextA:2:0x8009001D,CryptCreateHash:*:0x5,bad-entry",
           1);
    softcsp::reloadRuntimeConfig();
    EXPECT_TRUE(acquireOnce());
    EXPECT_FALSE(acquireOnce());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    EXPECT_TRUE(acquireOnce());

    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c1", kGost256, 80, 0));
    HCRYPTHASH hash = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_EQ(GetLastError(), 5u);
    }
    EXPECT_EQ(hash, 0u);  // nothing was done
    CryptReleaseContext(prov, 0);

    // Off again: no faults.
    unsetenv("ORVEX_CSP_FAULTS");
    softcsp::reloadRuntimeConfig();
    EXPECT_TRUE(acquireOnce());
    EXPECT_TRUE(acquireOnce());
}

TEST_F(Diagnostics, CallLog_writesOneLinePerCall_andNeverThePin) {
    std::string logPath = home.file("calls.log");
    setenv("ORVEX_CSP_CALL_LOG", logPath.c_str(), 1);
    softcsp::reloadRuntimeConfig();
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c1", kGost256, 80, CRYPT_SILENT));
    EXPECT_FALSE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("wrong"), 0));
    EXPECT_TRUE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("secret-pin"), 0));
    HCRYPTPROV none = 0;
    EXPECT_FALSE(CryptAcquireContextA(&none, "a\"b\n", nullptr, 80, 0));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));

    std::string p = std::to_string(prov);
    std::string expected =
        "CryptAcquireContextA container=\"c1\" provider=\"" + std::string(kGost256) +
        "\" type=80 flags=0x40 -> ok hProv=" + p + "\n" + "CryptSetProvParam hProv=" + p +
        " param=0x21 pinLength=5 flags=0x0 -> fail 0x8010006B\n" + "CryptSetProvParam hProv=" + p +
        " param=0x21 pinLength=10 flags=0x0 -> ok\n" +
        "CryptAcquireContextA container=\"a\\\"b\\x0A\" provider=null type=80 flags=0x0 -> fail "
        "0x80090016\n" +
        "CryptReleaseContext hProv=" + p + " flags=0x0 -> ok\n";
    std::string log = readFile(logPath);
    EXPECT_EQ(log, expected);
    EXPECT_EQ(log.find("secret-pin"), std::string::npos);
}

}  // namespace

namespace {

// An error of the caller's own, left on the queue before it calls the provider.
void pushCallersError() { ERR_raise_data(ERR_LIB_USER, 42, "the caller's own"); }

}  // namespace

TEST_F(Diagnostics, EveryCall_leavesOpensslsErrorQueueAsItFoundIt) {
    ERR_clear_error();
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c1", kGost256, 80, CRYPT_SILENT));
    // Decoding a GOST key tries OpenSSL's decoders before the engine's methods.
    EXPECT_TRUE(
        CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("secret-pin"), 0));
    EXPECT_EQ(ERR_peek_error(), 0u) << ERR_error_string(ERR_peek_error(), nullptr);
    const BYTE bad[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bad, sizeof bad), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u) << ERR_error_string(ERR_peek_error(), nullptr);

    // What the caller had queued stays, and nothing joins it, on success or failure.
    pushCallersError();
    HCRYPTPROV other = 0;
    ASSERT_TRUE(CryptAcquireContextA(&other, "c1", kGost256, 80, CRYPT_SILENT));
    EXPECT_FALSE(
        CryptSetProvParam(other, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("wrong"), 0));
    EXPECT_TRUE(
        CryptSetProvParam(other, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("secret-pin"), 0));
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bad, sizeof bad), nullptr);
    const unsigned long first = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(first), ERR_LIB_USER);
    EXPECT_EQ(ERR_GET_REASON(first), 42);
    EXPECT_EQ(ERR_get_error(), 0u);
    CryptReleaseContext(other, 0);
    CryptReleaseContext(prov, 0);
}
