// The provider's own OpenSSL library context: containers written before it
// existed still sign, RSA needs no GOST module, and using GOST keys leaves the
// process's default context and OpenSSL's default algorithm tables alone.
#define OPENSSL_SUPPRESS_DEPRECATED  // ENGINE_get_*_engine: to see what the engine registered

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <filesystem>

#include "tests/unit/softcsp/Support.h"

using namespace softcsp_test;

namespace {

struct OldContainer {
    const char* name;
    DWORD type;
    const char* provider;
    ALG_ID algId;
    const char* opensslDigest;
    const char* pin;  // null: stored without a PIN
    DWORD keySpec;
};

std::ostream& operator<<(std::ostream& os, const OldContainer& c) { return os << c.name; }

const char kGost2001[] = "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
const char kGost256[] = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
const char kGost512[] = "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";
const char kRsa[] = "Microsoft Strong Cryptographic Provider";

// fixtures/old-home was written by orvex-csp as it was when the provider set the
// GOST engine as OpenSSL's default: "orvex-csp create" of each type with the
// PIN 1234 (PBES2 key files), and two containers without a PIN.
const OldContainer kOldContainers[] = {
    {"pin-75", 75, kGost2001, CALG_GR3411, "-md_gost94", "1234", AT_SIGNATURE},
    {"pin-80", 80, kGost256, CALG_GR3411_2012_256, "-md_gost12_256", "1234", AT_SIGNATURE},
    {"pin-81", 81, kGost512, CALG_GR3411_2012_512, "-md_gost12_512", "1234", AT_SIGNATURE},
    {"pin-1", 1, kRsa, CALG_SHA1, "-sha1", "1234", AT_SIGNATURE},
    {"nopin-80", 80, kGost256, CALG_GR3411_2012_256, "-md_gost12_256", nullptr, AT_SIGNATURE},
    {"nopin-1", 1, kRsa, CALG_SHA1, "-sha1", nullptr, AT_KEYEXCHANGE},
};

class OldContainers : public ::testing::TestWithParam<OldContainer> {
protected:
    void SetUp() override {
        std::filesystem::copy(ORVEX_SOFTCSP_FIXTURES "/old-home", home.path(),
                              std::filesystem::copy_options::recursive);
    }
    TempHome home;
};

TEST_P(OldContainers, KeysWrittenBeforeTheLibraryContext_signAndVerifyWithOpenssl) {
    const OldContainer& c = GetParam();
    HCRYPTPROV prov = acquire(c.name, c.provider, c.type, c.pin);
    ASSERT_NE(prov, 0u);
    Bytes cert = containerCertificate(prov, c.keySpec);
    writeFile(home.file("cert.der"), str(cert));
    RunResult pub = run({"openssl", "x509", "-engine", "gost", "-inform", "DER", "-in",
                         home.file("cert.der"), "-pubkey", "-noout", "-out", home.file("pub.pem")});
    ASSERT_EQ(pub.status, 0) << pub.err;

    const std::string data = "signed by a key of the old layout";
    writeFile(home.file("data"), data);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, c.algId, 0, 0, &hash)) << errorText(GetLastError());
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    DWORD length = 0;
    ASSERT_TRUE(CryptSignHashA(hash, c.keySpec, nullptr, 0, nullptr, &length));
    Bytes signature(length);
    ASSERT_TRUE(CryptSignHashA(hash, c.keySpec, nullptr, 0, signature.data(), &length))
        << errorText(GetLastError());
    signature.resize(length);
    CryptDestroyHash(hash);
    EXPECT_TRUE(CryptReleaseContext(prov, 0));

    std::reverse(signature.begin(), signature.end());
    writeFile(home.file("sig"), str(signature));
    RunResult verified =
        run({"openssl", "dgst", "-engine", "gost", c.opensslDigest, "-verify", home.file("pub.pem"),
             "-signature", home.file("sig"), home.file("data")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

INSTANTIATE_TEST_SUITE_P(Fixture, OldContainers, ::testing::ValuesIn(kOldContainers));

test_support::ProgramResult cspWithoutGost(const TempHome& home,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> argv{ORVEX_CSP_TOOL_PATH, "--home", home.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The GOST provider is looked for where OPENSSL_MODULES says: nowhere here.
    return test_support::runProgram(argv, "", {"OPENSSL_MODULES=" + home.file("no-modules")});
}

TEST(LibraryContext, WithoutTheGostProvider_rsaWorks_andGostFailsAsAProviderDllFailure) {
    TempHome home;
    RunResult rsa =
        cspWithoutGost(home, {"create", "--provider-type", "1", "--container", "r", "--pin", "1"});
    ASSERT_EQ(rsa.status, 0) << rsa.err;
    RunResult req =
        cspWithoutGost(home, {"request", "--container", "r", "--key", "signature", "--subject",
                              "CN=r", "--out", home.file("r.csr"), "--pin", "1"});
    ASSERT_EQ(req.status, 0) << req.err;
    RunResult verified = run({"openssl", "req", "-verify", "-noout", "-in", home.file("r.csr")});
    EXPECT_EQ(verified.status, 0) << verified.err;

    RunResult gost = cspWithoutGost(home, {"create", "--provider-type", "80", "--container", "g"});
    EXPECT_EQ(gost.status, 1);
    EXPECT_NE(gost.err.find("0x8009001D"), std::string::npos) << gost.err;
    // With the module found, the same works.
    EXPECT_EQ(csp(home, {"create", "--provider-type", "80", "--container", "g"}).status, 0);
}

TEST(LibraryContext, SigningWithGost_leavesTheProcessDefaultsAlone) {
    TempHome home;
    ASSERT_EQ(
        csp(home, {"create", "--provider-type", "80", "--container", "c", "--pin", "1"}).status, 0);
    HCRYPTPROV prov = acquire("c", kGost256, 80, "1");
    ASSERT_NE(prov, 0u);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &hash));
    BYTE signature[64];
    DWORD length = sizeof signature;
    ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length))
        << errorText(GetLastError());
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);

    // Nothing was loaded into the process's default library context...
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "gostprov"), 0);
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "md_gost12_256", nullptr);
    EXPECT_EQ(fetched, nullptr);
    EVP_MD_free(fetched);
    // ...and the GOST digests and ciphers of others are not routed to the engine.
    EXPECT_EQ(ENGINE_get_digest_engine(NID_id_GostR3411_2012_256), nullptr);
    EXPECT_EQ(ENGINE_get_cipher_engine(NID_id_Gost28147_89), nullptr);
}

}  // namespace
