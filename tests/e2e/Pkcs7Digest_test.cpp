// The digest of a PKCS#7 message when the catalogue names none. For a GOST key
// the rule takes it from the certificate's signature algorithm, which is the
// issuer's choice: where that digest does not fit the signer's key (another
// algorithm's CA), the key signs with its own algorithm's digest. An RSA key
// signs with the best hash its provider offers. Checked through the real
// host on keys certified by real CAs made with openssl: the message verifies
// with the chain and openssl prints the digest it names.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

const char kGost94[] = "1.2.643.2.2.9";
const char kStreebog256[] = "1.2.643.7.1.1.2.2";
const char kStreebog512[] = "1.2.643.7.1.1.2.3";
const char kSha1[] = "1.3.14.3.2.26";
const char kSha256[] = "2.16.840.1.101.3.4.2.1";
// PROV_RSA_AES, the RSA provider type with SHA-2.
const char kRsaAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

std::string providerOf(int type) { return type == 24 ? kRsaAes : providerName(type); }

struct Case {
    int keyType;
    const char* ca;             // the CA's key algorithm
    const char* caDigest;       // openssl's digest option for the issued certificate, or ""
    const char* messageDigest;  // what the message names
    const char* hashOid;        // what the host hands to CryptSignMessage
};

const Case kCases[] = {
    // The certificate's digest is not the key's: the key's own.
    {80, "gost2012_512", "", kStreebog256, kStreebog256},
    {80, "rsa", "-sha256", kStreebog256, kStreebog256},
    {81, "gost2012_256", "", kStreebog512, kStreebog512},
    {75, "gost2012_256", "", kGost94, kGost94},
    // Where it fits, the certificate's algorithm goes to the encoder unchanged.
    {81, "gost2012_512", "", kStreebog512, "1.2.643.7.1.1.3.3"},
    // An RSA key's digest is the best its provider offers, whatever the
    // certificate: PROV_RSA_FULL has SHA-1 and no SHA-2, PROV_RSA_AES SHA-256.
    {1, "gost2012_256", "", kSha1, kSha1},
    {1, "rsa", "-sha1", kSha1, kSha1},
    {1, "rsa", "-sha512", kSha1, kSha1},
    {24, "rsa", "-sha1", kSha256, kSha256},
    {24, "rsa", "-sha512", kSha256, kSha256},
    {24, "gost2012_256", "", kSha256, kSha256},
};

class Pkcs7Digest : public SharedHomeSuite {
protected:
    struct Ca {
        std::string key, pem;
    };

    static void SetUpTestSuite() {
        csp_ = new CspHome;
        for (const char* algorithm : {"rsa", "gost2012_256", "gost2012_512"}) {
            Ca& ca = cas_[algorithm];
            ca.key = csp_->files().path() + "/" + algorithm + "-ca.key";
            ca.pem = csp_->files().path() + "/" + algorithm + "-ca.pem";
            const std::string option =
                std::string(algorithm) == "rsa" ? "rsa_keygen_bits:2048" : "paramset:A";
            CommandResult made =
                runCommand({"openssl", "req", "-x509", "-engine", "gost", "-newkey", algorithm,
                            "-pkeyopt", option, "-nodes", "-keyout", ca.key, "-out", ca.pem,
                            "-subj", std::string("/CN=Orvex ") + algorithm + " CA", "-days", "2"});
            ASSERT_EQ(made.status, 0) << made.err;
        }
    }

    // A container whose signature key carries a certificate that the CA issued.
    static void issue(const std::string& container, const Case& c, int serial) {
        const CspHome& csp = *csp_;
        csp.createContainer(container, c.keyType);
        const std::string req = csp.files().path() + "/" + container + ".req";
        const std::string cert = csp.files().path() + "/" + container + ".pem";
        CommandResult csr = csp.tool({"request", "--container", container, "--key", "signature",
                                      "--subject", "CN=" + container, "--out", req});
        ASSERT_EQ(csr.status, 0) << csr.err;
        std::vector<std::string> sign = {"openssl",
                                         "x509",
                                         "-req",
                                         "-engine",
                                         "gost",
                                         "-in",
                                         req,
                                         "-CA",
                                         cas_[c.ca].pem,
                                         "-CAkey",
                                         cas_[c.ca].key,
                                         "-set_serial",
                                         std::to_string(serial),
                                         "-days",
                                         "2",
                                         "-out",
                                         cert};
        if (*c.caDigest != '\0') sign.push_back(c.caDigest);
        CommandResult issued = runCommand(sign);
        ASSERT_EQ(issued.status, 0) << issued.err;
        CommandResult kept = csp.tool(
            {"import-cert", "--container", container, "--key", "signature", "--file", cert});
        ASSERT_EQ(kept.status, 0) << kept.err;
    }

    inline static std::map<std::string, Ca> cas_;
};

}  // namespace

TEST_F(Pkcs7Digest, keyCertifiedByAnotherAlgorithmsCa_signsWithTheKeysOwnDigest) {
    const CspHome& csp = *csp_;
    const std::string file = csp.files().writeRandomFile("data.bin", 10000);
    int serial = 100;
    for (const Case& c : kCases) {
        const std::string container =
            "k" + std::to_string(c.keyType) + "-" + c.ca + std::string(c.caDigest);
        SCOPED_TRACE(container);
        issue(container, c, ++serial);
        if (HasFatalFailure()) return;
        csp.clearCallLog();

        HostProcess host(csp.env());
        for (const std::string storage : {"", "STORAGE"}) {
            SCOPED_TRACE("storage type \"" + storage + "\"");
            if (!storage.empty()) csp.installCertificate(container);
            const std::string message = answeredSignature(host.request(
                signatureRequest(container, providerOf(c.keyType), "", file, "PKCS#7", storage)));
            if (message.empty()) continue;  // answeredSignature reported it

            // Verified with the chain: the CA that issued the signer's certificate.
            TempDir dir;
            const std::string path = dir.writeFile("message.p7s", message);
            CommandResult verify = runCommand(
                {"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in",
                 path, "-content", file, "-CAfile", cas_[c.ca].pem, "-out", "/dev/null"});
            EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
            EXPECT_EQ(cmsDigestAlgorithm(message), c.messageDigest);
        }
        const auto signs = csp.calls("CryptSignMessage");
        // Two ways, one call each: the message fits the first buffer.
        ASSERT_EQ(signs.size(), 2u);
        for (const CspCall& sign : signs) EXPECT_EQ(sign.arg("hashOid"), c.hashOid);
        // An RSA key's digest came from the provider's list of algorithms.
        std::size_t enumerations = 0;
        for (const CspCall& call : csp.calls("CryptGetProvParam"))
            enumerations += call.arg("param") == "0x1" && call.arg("flags") == "0x1";
        EXPECT_EQ(enumerations, c.keyType == 1 || c.keyType == 24 ? 2u : 0u);
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
}
