// getSignature with a digest the page computed instead of a file, through the
// real host: the raw signature of that hash value, the same as the host gives
// for the file it hashes itself, verified by the openssl command line over the
// file the digest was made from. A digest that cannot be the provider's hash
// value is a bad parameter and nothing is signed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

const char kDigestRefused[] = "Bad parameter digest in action getSignature";
const char kRsaAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

// The file's hash by openssl, in Base64 as a page sends it.
std::string digestBase64(const std::string& md, const std::string& file) {
    CommandResult hash =
        runCommand({"openssl", "dgst", "-engine", "gost", "-" + md, "-binary", file});
    EXPECT_EQ(hash.status, 0) << hash.err;
    CommandResult text = runCommand({"base64", "-w0"}, hash.out);
    EXPECT_EQ(text.status, 0) << text.err;
    return text.out;
}

std::string digestRequest(const std::string& container, const std::string& provider,
                          const std::string& digest) {
    return request({{"requestAction", "getSignature"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", kPin},
                    {"digest", digest}});
}

class DigestSignature : public SigningSuite<SigningHome::Issuer::none> {};

}  // namespace

TEST_P(DigestSignature, digestOfTheFile_signsAsTheFileWould) {
    const CspHome& csp = home_->csp;
    const std::string cert = csp.exportCertificate(signingContainer(type()));
    const std::string file = csp.files().writeRandomFile("d.bin", 5000);
    HostProcess host(csp.env());
    const std::string signature = answeredSignature(host.request(digestRequest(
        signingContainer(type()), provider(), digestBase64(providerKind(type()).digest, file))));
    std::string details;
    EXPECT_TRUE(verifyRawSignature(type(), cert, file, signature, &details)) << details;
    const std::string other = csp.files().writeFile("other.bin", "other content");
    EXPECT_FALSE(verifyRawSignature(type(), cert, other, signature));
    // The value went into the hash object; nothing was hashed by the host.
    EXPECT_EQ(okCalls(csp, "CryptSetHashParam"), 1u);
    EXPECT_EQ(csp.count("CryptHashData"), 0u);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
}

// Each refusal comes before anything is signed, most before the provider is opened.
TEST_P(DigestSignature, badDigests_areABadParameterAndSignNothing) {
    const CspHome& csp = home_->csp;
    const std::string file = csp.files().writeRandomFile("b.bin", 100);
    const std::string good = digestBase64(providerKind(type()).digest, file);
    // The hash's size and one byte less or more.
    std::string shorter = base64Decode(good), longer = shorter;
    shorter.pop_back();
    longer.push_back('x');
    const std::string shortText = runCommand({"base64", "-w0"}, shorter).out;
    const std::string longText = runCommand({"base64", "-w0"}, longer).out;
    struct Case {
        const char* what;
        std::string json;
    };
    const std::string container = signingContainer(type());
    const Case cases[] = {
        {"one byte short", digestRequest(container, provider(), shortText)},
        {"one byte long", digestRequest(container, provider(), longText)},
        {"not Base64", digestRequest(container, provider(), "not*base64")},
        {"empty", digestRequest(container, provider(), "")},
        {"a number", request({{"requestAction", "getSignature"},
                              {"containerName", container},
                              {"providerName", provider()},
                              {"password", kPin},
                              Member::num("digest", 5)})},
        {"with fileDataPath", request({{"requestAction", "getSignature"},
                                       {"containerName", container},
                                       {"providerName", provider()},
                                       {"password", kPin},
                                       {"digest", good},
                                       {"fileDataPath", file}})},
        {"with contentFile", request({{"requestAction", "getSignature"},
                                      {"containerName", container},
                                      {"providerName", provider()},
                                      {"password", kPin},
                                      {"digest", good},
                                      {"contentFile", "aGVsbG8="}})},
        {"as PKCS#7", request({{"requestAction", "getSignature"},
                               {"containerName", container},
                               {"providerName", provider()},
                               {"password", kPin},
                               {"digest", good},
                               {"signatureType", "PKCS#7"}})},
    };
    HostProcess host(csp.env());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        csp.clearCallLog();
        expectSignatureError(host.request(c.json), kDigestRefused);
        EXPECT_EQ(csp.count("CryptSignHashA") + csp.count("CryptSignMessage"), 0u);
        EXPECT_EQ(csp.count("CryptSetHashParam"), 0u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, DigestSignature, ::testing::Values(75, 80, 81, 1),
                         providerTypeName);

// The RSA and AES provider hashes with SHA-256: its digest is 32 bytes, and
// openssl pkeyutl verifies the signature of it (PKCS#1 v1.5 over SHA-256).
TEST(DigestSignatureRsaAes, sha256Digest_verifiesWithDgstAndPkeyutl) {
    CspHome csp;
    csp.createContainer("aes", 24, kPin);
    const std::string cert = csp.exportCertificate("aes");
    const std::string file = csp.files().writeRandomFile("data.bin", 3000);
    HostProcess host(csp.env());
    const std::string signature = base64Decode(
        dataString(host.request(digestRequest("aes", kRsaAes, digestBase64("sha256", file))),
                   "signature")
            .value_or(""));
    ASSERT_EQ(signature.size(), 256u);

    TempDir dir;
    const std::string certPath = dir.writeFile("cert.der", cert);
    const std::string pub = dir.path() + "/pub.pem";
    ASSERT_EQ(runCommand({"openssl", "x509", "-inform", "DER", "-in", certPath, "-noout", "-pubkey",
                          "-out", pub})
                  .status,
              0);
    const std::string sig = dir.writeFile("sig.bin", signature);
    CommandResult dgst =
        runCommand({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, file});
    EXPECT_NE(dgst.out.find("Verified OK"), std::string::npos) << dgst.out << dgst.err;
    CommandResult hash = runCommand({"openssl", "dgst", "-sha256", "-binary", file});
    const std::string hashPath = dir.writeFile("hash.bin", hash.out);
    CommandResult pkeyutl =
        runCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-pkeyopt",
                    "digest:sha256", "-in", hashPath, "-sigfile", sig});
    EXPECT_EQ(pkeyutl.status, 0) << pkeyutl.out << pkeyutl.err;

    // SHA-1's 20 bytes are not this provider's hash.
    csp.clearCallLog();
    expectSignatureError(host.request(digestRequest("aes", kRsaAes, digestBase64("sha1", file))),
                         kDigestRefused);
    EXPECT_EQ(csp.count("CryptSignHashA"), 0u);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
