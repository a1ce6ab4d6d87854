// The PKCS#7 form of getSignature through the real host, for every provider type
// the software provider installs, checked by the openssl command line: the
// message verifies over the file with a real trust anchor, is detached, carries
// the signer's certificate alone and the signing time, and names the digest that
// follows from the catalogue or the certificate.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

struct Algorithms {
    const char* certificateSignature;  // what the host hands to CryptSignMessage
    const char* digest;                // the digest the message names
};

// GOST certificates are signed with their own GOST algorithm. A GOST key's
// digest follows the certificate's signature algorithm, which is its issuer's:
// so the test CA of each type has a key of that type, as a real CA would. An
// RSA key signs with the best hash its provider offers: PROV_RSA_FULL has no
// SHA-2, so SHA-1, whatever the certificate (sha256WithRSAEncryption) says.
const std::map<int, Algorithms>& algorithms() {
    static const std::map<int, Algorithms> table = {
        {75, {"1.2.643.2.2.3", "1.2.643.2.2.9"}},
        {80, {"1.2.643.7.1.1.3.2", "1.2.643.7.1.1.2.2"}},
        {81, {"1.2.643.7.1.1.3.3", "1.2.643.7.1.1.2.3"}},
        {1, {"1.3.14.3.2.26", "1.3.14.3.2.26"}},
    };
    return table;
}

// A full check, chain included: the trust anchor is the self-signed signer
// certificate itself or the CA that issued it.
bool verifiesAgainst(const std::string& message, const std::string& file,
                     const std::string& trustPem, std::string* details = nullptr) {
    TempDir dir;
    const std::string path = dir.writeFile("message.p7s", message);
    CommandResult verify =
        runCommand({"openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER",
                    "-in", path, "-content", file, "-CAfile", trustPem, "-out", "/dev/null"});
    if (details) *details = verify.out + verify.err;
    return verify.status == 0;
}

// Every "(OID)" printed on a line that names the given field.
std::vector<std::string> printedOids(const std::string& print, const std::string& field) {
    std::vector<std::string> oids;
    std::size_t at = 0;
    while ((at = print.find(field, at)) != std::string::npos) {
        // The algorithm line follows the field's own line.
        const std::size_t line = print.find("algorithm:", at);
        const std::size_t open = print.find('(', line), close = print.find(')', open);
        if (line == std::string::npos || close == std::string::npos) break;
        oids.push_back(print.substr(open + 1, close - open - 1));
        at = close;
    }
    return oids;
}

class Pkcs7Signature : public SigningSuite<SigningHome::Issuer::caOfEachType> {
protected:
    // The self-signed certificates as trust anchors for the container way.
    static void SetUpTestSuite() {
        SigningSuite::SetUpTestSuite();
        for (const auto& kind : providerKinds())
            selfSignedPem_[kind.type] =
                home_->csp.exportCertificatePem(signingContainer(kind.type));
    }

    inline static std::map<int, std::string> selfSignedPem_;
};

}  // namespace

TEST_P(Pkcs7Signature, containerAndStore_detachedMessageWithTheSignerAndTheSigningTime) {
    const CspHome& csp = home_->csp;
    struct Way {
        const char* storage;
        std::string signer;  // DER
        std::string trust;   // PEM file
    };
    const Way ways[] = {
        {"", csp.exportCertificate(signingContainer(type())), selfSignedPem_[type()]},
        {"STORAGE", home_->issued[type()], home_->caPem[type()]},
        // Only the exact word selects the store.
        {"storage", csp.exportCertificate(signingContainer(type())), selfSignedPem_[type()]},
    };
    const std::string files[] = {csp.files().writeFile("empty.bin", ""),
                                 csp.files().writeRandomFile("content.bin", 100000)};
    const std::string other = csp.files().writeFile("other.bin", "not the signed content");
    const Algorithms& algorithm = algorithms().at(type());

    for (const auto& way : ways) {
        for (const auto& file : files) {
            SCOPED_TRACE(std::string("storage type \"") + way.storage + "\", " + file);
            csp.clearCallLog();
            HostProcess host(csp.env());
            const long long before = std::time(nullptr);
            const std::string message = answeredSignature(host.request(signatureRequest(
                signingContainer(type()), provider(), kPin, file, "PKCS#7", way.storage)));
            const long long after = std::time(nullptr);
            ASSERT_FALSE(message.empty());

            std::string details;
            EXPECT_TRUE(verifiesAgainst(message, file, way.trust, &details)) << details;
            EXPECT_FALSE(verifiesAgainst(message, other, way.trust));
            // Detached, and smaller than the one block it signs.
            const std::string print = printCms(message);
            EXPECT_NE(print.find("eContent: <ABSENT>"), std::string::npos) << print;
            EXPECT_EQ(cmsCertificates(message), std::vector<std::string>{way.signer});

            const long long signedAt = cmsSigningTime(message);
            EXPECT_GE(signedAt, before - 2) << print;
            EXPECT_LE(signedAt, after + 2) << print;

            // No catalogue OID for the installed providers: the certificate's
            // signature algorithm (GOST) or the provider's hashes (RSA) name the digest.
            // One call: a message with a usual certificate fits the first buffer,
            // so the file is hashed once.
            const auto signs = csp.calls("CryptSignMessage");
            ASSERT_EQ(signs.size(), 1u);
            EXPECT_EQ(signs[0].arg("buffer"), "12288");
            for (const CspCall& sign : signs) {
                EXPECT_EQ(sign.arg("hashOid"), algorithm.certificateSignature);
                EXPECT_EQ(sign.arg("count"), "1");
                EXPECT_EQ(sign.arg("detached"), "1");
            }
            EXPECT_EQ(printedOids(print, "digestAlgorithms:"),
                      std::vector<std::string>{algorithm.digest});
            EXPECT_EQ(printedOids(print, "digestAlgorithm:"),
                      std::vector<std::string>{algorithm.digest});

            EXPECT_EQ(okCalls(csp, "CryptAcquireContextA"), 1u);
            EXPECT_EQ(okCalls(csp, "CryptReleaseContext"), 1u);
            EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
        }
    }
}

// On the page's handle the alias only picks the catalogue's OID: an alias without
// one leaves the choice to the certificate, and an OID from the catalogue goes
// to the message encoder unchanged, even one this key cannot use.
TEST_P(Pkcs7Signature, pagesHandle_digestFromTheCatalogueOidElseTheCertificate) {
    const CspHome& csp = home_->csp;
    const std::string file = csp.files().writeRandomFile("h.bin", 3000);
    HostProcess host(csp.env());
    const std::string opened =
        host.request(openProviderRequest(signingContainer(type()), provider(), kPin));
    const double handle = dataNumber(opened, "handleProvider").value_or(0);
    ASSERT_NE(handle, 0) << opened;

    for (const std::string alias : {"not in the catalogue", "Avest CSP for NBRB"}) {
        SCOPED_TRACE(alias);
        csp.clearCallLog();
        const std::string message = answeredSignature(
            host.request(signatureRequestOnHandle(handle, alias, file, "PKCS#7")));
        std::string details;
        EXPECT_TRUE(verifiesAgainst(message, file, selfSignedPem_[type()], &details)) << details;
        EXPECT_EQ(printedOids(printCms(message), "digestAlgorithm:"),
                  std::vector<std::string>{algorithms().at(type()).digest});
        ASSERT_EQ(csp.count("CryptSignMessage"), 1u);
        for (const CspCall& sign : csp.calls("CryptSignMessage"))
            EXPECT_EQ(sign.arg("hashOid"), algorithms().at(type()).certificateSignature);
        EXPECT_EQ(csp.count("CryptAcquireContextA"), 0u);
        EXPECT_EQ(csp.count("CryptReleaseContext"), 0u);
    }

    struct Avest {
        const char* alias;
        const char* oid;
    };
    for (const Avest& avest : {Avest{"Avest CSP", "1.3.6.1.4.1.12656.1.10"},
                               Avest{"Avest CSP Bel", "1.2.112.0.2.0.34.101.31.81"}}) {
        SCOPED_TRACE(avest.alias);
        csp.clearCallLog();
        const std::string answer =
            host.request(signatureRequestOnHandle(handle, avest.alias, file, "PKCS#7"));
        const auto signs = csp.calls("CryptSignMessage");
        ASSERT_EQ(signs.size(), 1u);
        EXPECT_EQ(signs[0].arg("hashOid"), avest.oid);
        // The software provider knows no such digest: a plain CryptoAPI error.
        expectSignatureErrorPrefix(answer, "Error 0x");
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }

    // The page's context survived all of it.
    expectClosed(host, handle);
}

// The key specification found with the certificate decides which key signs.
TEST_P(Pkcs7Signature, exchangeKeyOnly_bothWaysSignWithTheExchangeKey) {
    const CspHome& csp = home_->csp;
    const std::string file = csp.files().writeRandomFile("x.bin", 3000);
    const std::string certificate = csp.exportCertificate(exchangeContainer(type()), "exchange");
    const std::string pem = csp.exportCertificatePem(exchangeContainer(type()), "exchange");
    HostProcess host(csp.env());
    for (const std::string storage : {"", "STORAGE"}) {
        SCOPED_TRACE("storage type \"" + storage + "\"");
        csp.clearCallLog();
        const std::string message = answeredSignature(host.request(signatureRequest(
            exchangeContainer(type()), provider(), kPin, file, "PKCS#7", storage)));
        std::string details;
        EXPECT_TRUE(verifiesAgainst(message, file, pem, &details)) << details;
        EXPECT_EQ(cmsCertificates(message), std::vector<std::string>{certificate});
        const auto bound = csp.calls("CertSetCertificateContextProperty");
        ASSERT_EQ(bound.size(), 1u);
        EXPECT_EQ(bound[0].arg("keySpec"), "1");
        EXPECT_EQ(bound[0].arg("flags"), "0x1");  // the page's or the own context stays its owner's
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, Pkcs7Signature, ::testing::Values(75, 80, 81, 1),
                         providerTypeName);

// The message is as big as its signer's certificate makes it: a certificate of
// some 13 KB (a long subject) signs and verifies: the first buffer is too short,
// the second is of the size the provider asked for (the sanitizer build runs this too).
TEST(Pkcs7SignatureLimits, certificateOfThirteenKilobytes_signsAndVerifies) {
    CspHome csp;
    std::string subject = "CN=large";
    for (int i = 0; i < 90; ++i) subject += ",OU=" + std::to_string(100 + i) + std::string(57, 'u');
    csp.createContainer("large", 80, "", "signature", true, subject);
    const std::string certificate = csp.exportCertificate("large");
    ASSERT_GT(certificate.size(), 12288u);
    const std::string file = csp.files().writeFile("small.txt", "small content");

    HostProcess host(csp.env());
    const std::string message = answeredSignature(
        host.request(signatureRequest("large", providerName(80), kPin, file, "PKCS#7", "")));
    ASSERT_GT(message.size(), certificate.size());
    std::string details;
    EXPECT_TRUE(verifiesAgainst(message, file, csp.exportCertificatePem("large"), &details))
        << details;
    EXPECT_EQ(cmsCertificates(message), std::vector<std::string>{certificate});
    const auto signs = csp.calls("CryptSignMessage");
    ASSERT_EQ(signs.size(), 2u);
    EXPECT_EQ(signs[0].arg("buffer"), "12288");
    EXPECT_EQ(signs[1].arg("buffer"), std::to_string(message.size()));
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();

    const std::string raw = host.request(request({{"requestAction", "getSignature"},
                                                  {"containerName", "large"},
                                                  {"providerName", providerName(80)},
                                                  {"fileDataPath", file}}));
    EXPECT_EQ(dataString(raw, "result"), "success") << raw;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
