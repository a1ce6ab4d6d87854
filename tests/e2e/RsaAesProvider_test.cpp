// The catalogue's PROV_RSA_AES row, "Microsoft Enhanced RSA and AES Cryptographic
// Provider" (type 24), through the real host: its containers are listed, a
// context opens on one, and it signs raw with SHA-256 and as PKCS#7 with the
// SHA-256 its provider offers, each verified by the openssl command line.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

const char kRsaAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

// A raw signature as the host returns it, checked with the certificate's key and SHA-256.
bool verifiesWithSha256(const std::string& certificateDer, const std::string& file,
                        const std::string& signature, std::string* details) {
    TempDir dir;
    const std::string cert = dir.writeFile("cert.der", certificateDer);
    const std::string sig = dir.writeFile("sig.bin", signature);
    const std::string pub = dir.path() + "/pub.pem";
    CommandResult key = runCommand(
        {"openssl", "x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey", "-out", pub});
    if (key.status != 0) return false;
    CommandResult verify =
        runCommand({"openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, file});
    *details = verify.out + verify.err;
    return verify.status == 0 && verify.out.find("Verified OK") != std::string::npos;
}

}  // namespace

TEST(RsaAesProvider, listsOpensAndSignsWithSha256) {
    CspHome csp;
    csp.createContainer("aes1", 24, "1234");
    csp.createContainer("aes2", 24);
    csp.createContainer("full", 1);
    const std::string der = csp.exportCertificate("aes1");
    const std::string file = csp.files().writeRandomFile("data.bin", 5000);
    HostProcess host(csp.env());

    const std::string listed =
        host.request(request({{"requestAction", "getListContainer"}, {"providerName", kRsaAes}}));
    EXPECT_EQ(dataString(listed, "containers"), "aes1;aes2") << listed;

    const std::string opened = host.request(openProviderRequest("aes1", kRsaAes, "1234"));
    const double handle = dataNumber(opened, "handleProvider").value_or(0);
    ASSERT_NE(handle, 0) << opened;
    const auto acquire = csp.calls("CryptAcquireContextA");
    ASSERT_FALSE(acquire.empty());
    EXPECT_EQ(acquire.back().arg("type"), "24");

    csp.clearCallLog();
    const std::string raw =
        answeredSignature(host.request(signatureRequestOnHandle(handle, kRsaAes, file, "")));
    std::string details;
    EXPECT_TRUE(verifiesWithSha256(der, file, raw, &details)) << details;
    ASSERT_EQ(csp.count("CryptCreateHash"), 1u);
    EXPECT_EQ(csp.calls("CryptCreateHash")[0].arg("algId"), "0x800C");

    const std::string message =
        answeredSignature(host.request(signatureRequestOnHandle(handle, kRsaAes, file, "PKCS#7")));
    EXPECT_TRUE(verifyCmsSignature(message, file, der, &details)) << details;
    EXPECT_EQ(cmsDigestAlgorithm(message), "2.16.840.1.101.3.4.2.1");
    expectClosed(host, handle);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
