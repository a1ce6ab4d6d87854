// getCertificate through the real host: from the key container and from the
// store "MY", on the page's context and on one of the host's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

std::string certificateRequestOnHandle(double handle, const std::string& provider,
                                       const std::string& storageType) {
    return request({{"requestAction", "getCertificate"},
                    {"providerName", provider},
                    {"storageType", storageType},
                    Member::num("handleProvider", handle)});
}

class Certificate : public ::testing::Test {
protected:
    CspHome csp;
};

}  // namespace

TEST_F(Certificate, pagesHandle_isUsedAndLeftOpen) {
    csp.createContainer("c1", 80, "1234");
    csp.installCertificate("c1");
    const std::string der = csp.exportCertificate("c1");
    HostProcess host(csp.env());
    const std::string opened = host.request(openProviderRequest("c1", providerName(80), "1234"));
    const double handle = dataNumber(opened, "handleProvider").value_or(0);
    ASSERT_NE(handle, 0) << opened;

    for (const std::string storage : {"", "STORAGE"}) {
        SCOPED_TRACE("storage type \"" + storage + "\"");
        csp.clearCallLog();
        // The alias plays no part on a handle: even an unknown one works.
        const std::string answer =
            host.request(certificateRequestOnHandle(handle, "not in the catalogue", storage));
        EXPECT_EQ(answeredCertificate(answer), der);
        EXPECT_EQ(dataNumber(answer, "handleProvider"), handle);  // the echo
        EXPECT_EQ(csp.count("CryptAcquireContextA"), 0u);
        EXPECT_EQ(csp.count("CryptReleaseContext"), 0u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
}

TEST_F(Certificate, keyChoice_signatureKeyFirst_elseExchangeKey) {
    csp.createContainer("kx", 80, "", "exchange");
    csp.createContainer("both", 80, "", "both");
    csp.installCertificate("kx", "exchange");
    csp.installCertificate("both", "exchange");
    csp.installCertificate("both", "signature");
    const std::string exchangeOnly = csp.exportCertificate("kx", "exchange");
    const std::string signatureOfBoth = csp.exportCertificate("both", "signature");
    ASSERT_NE(signatureOfBoth, csp.exportCertificate("both", "exchange"));

    HostProcess host(csp.env());
    for (const std::string storage : {"", "STORAGE"}) {
        SCOPED_TRACE("storage type \"" + storage + "\"");
        EXPECT_EQ(answeredCertificate(
                      host.request(certificateRequest("kx", providerName(80), "", storage))),
                  exchangeOnly);
        EXPECT_EQ(answeredCertificate(
                      host.request(certificateRequest("both", providerName(80), "", storage))),
                  signatureOfBoth);
    }
}

TEST_F(Certificate, store_returnsTheCertificateOfTheContainersKey) {
    // Several certificates in "MY"; only one has this container's public key.
    for (const std::string name : {"a", "b", "c"}) {
        csp.createContainer(name, 80);
        csp.installCertificate(name);
    }
    HostProcess host(csp.env());
    EXPECT_EQ(
        answeredCertificate(host.request(certificateRequest("b", providerName(80), "", "STORAGE"))),
        csp.exportCertificate("b"));
}

TEST_F(Certificate, storageTypeOtherThanSTORAGE_takesTheContainerWay) {
    // The certificate is not in "MY", so only the container way can succeed.
    csp.createContainer("c1", 80);
    const std::string der = csp.exportCertificate("c1");
    HostProcess host(csp.env());
    for (const std::string storage : {"storage", "STORAGE ", "CONTAINER"}) {
        SCOPED_TRACE(storage);
        csp.clearCallLog();
        EXPECT_EQ(answeredCertificate(
                      host.request(certificateRequest("c1", providerName(80), "", storage))),
                  der);
        EXPECT_EQ(csp.count("CertOpenSystemStoreA"), 0u);
    }
    // And with "STORAGE" the missing store entry is an error.
    const std::string missing =
        host.request(certificateRequest("c1", providerName(80), "", "STORAGE"));
    EXPECT_EQ(dataString(missing, "result"), "error") << missing;
    EXPECT_EQ(dataString(missing, "description").value_or("").rfind("Error 0x", 0), 0u);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
}

TEST_F(Certificate, unknownAliasWithoutHandle_isTheOpenProviderError) {
    HostProcess host(csp.env());
    const std::string answer = host.request(certificateRequest("c1", "Nope", "", ""));
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_EQ(dataString(answer, "description"),
              "Bad parameter providerName in action openCryptoProvider");
    EXPECT_FALSE(dataHas(answer, "certificate"));
    EXPECT_TRUE(csp.calls().empty()) << csp.calls().front().line;
}

// Every CryptoAPI step of the two ways, made to fail: the description is that
// step's error, nothing stays acquired and the own context is released.
TEST_F(Certificate, injectedFailures_reportTheStep_andReleaseEverything) {
    csp.createContainer("c1", 80, "1234");
    csp.installCertificate("c1");
    csp.createContainer("nocert", 80, "1234", "signature", false);
    struct Case {
        const char* container;
        const char* storage;
        const char* faults;
        const char* prefix;
    };
    const Case cases[] = {
        {"c1", "", "CryptGetUserKey:*:0x8009000D", "Error 0x8009000D - "},
        {"c1", "", "CryptGetKeyParam:1:0x80090020", "Error 0x80090020 - "},
        {"c1", "", "CryptGetKeyParam:2:0x80090021", "Error 0x80090021 - "},
        {"c1", "STORAGE", "CryptExportPublicKeyInfo:*:0x80090015", "Error 0x80090015 - "},
        {"c1", "STORAGE", "CryptExportPublicKeyInfo:2:0x80090020", "Error 0x80090020 - "},
        {"c1", "STORAGE", "CertOpenSystemStoreA:1:0x80090020", "Error 0x80090020 - "},
        {"c1", "STORAGE", "CertFindCertificateInStore:1:0x80092004", "Error 0x80092004 - "},
        // Not injected: a key without a certificate.
        {"nocert", "", "", "Error 0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " " + c.container);
        csp.clearCallLog();
        HostProcess host(csp.env(c.faults));
        const std::string answer =
            host.request(certificateRequest(c.container, providerName(80), "1234", c.storage));
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        const std::string description = dataString(answer, "description").value_or("");
        EXPECT_EQ(description.rfind(c.prefix, 0), 0u) << answer;
        EXPECT_EQ(description.find("unknow error"), std::string::npos) << answer;
        EXPECT_FALSE(dataHas(answer, "certificate"));
        EXPECT_EQ(okCalls(csp, "CryptAcquireContextA"), 1u);
        EXPECT_EQ(okCalls(csp, "CryptReleaseContext"), 1u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
}
