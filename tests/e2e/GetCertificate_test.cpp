// getCertificate through the real host for every provider type the software
// provider installs. The store "MY" holds, for each signing container, a
// certificate issued by a test CA for the container's key, which differs from the
// self-signed one kept in the container: so each answer shows which way it took.
// Then, on one provider type: the choice of the key and of the store entry, the
// storage types, and every CryptoAPI step of the two ways made to fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

class GetCertificate : public SigningSuite<SigningHome::Issuer::oneRsaCa> {};

std::string certificateRequestOnHandle(double handle, const std::string& provider,
                                       const std::string& storageType) {
    return request({{"requestAction", "getCertificate"},
                    {"providerName", provider},
                    {"storageType", storageType},
                    Member::num("handleProvider", handle)});
}

// One provider type, and a fresh home for each case: the containers it needs,
// certificates in "MY" or not, faults of its own.
class GetCertificateOwnHome : public ::testing::Test {
protected:
    CspHome csp;
};

}  // namespace

TEST_P(GetCertificate, ownContext_eachWayReturnsItsPlacesCertificate_andReleasesTheContext) {
    const CspHome& csp = home_->csp;
    const std::string inContainer = csp.exportCertificate(signingContainer(type()));
    ASSERT_NE(inContainer, home_->issued[type()]);

    struct Case {
        const char* storage;
        std::string der;
    };
    for (const Case& c : {Case{"", inContainer}, Case{"STORAGE", home_->issued[type()]},
                          Case{"storage", inContainer}}) {
        SCOPED_TRACE(std::string("storage type \"") + c.storage + "\"");
        csp.clearCallLog();
        HostProcess host(csp.env());
        const std::string answer =
            host.request(certificateRequest(signingContainer(type()), provider(), kPin, c.storage));
        EXPECT_EQ(answeredCertificate(answer), c.der);
        EXPECT_EQ(okCalls(csp, "CryptAcquireContextA"), 1u);
        EXPECT_EQ(okCalls(csp, "CryptReleaseContext"), 1u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
}

TEST_P(GetCertificate, pagesHandle_isUsedAsItIs_andStaysOpenForTheNextRequest) {
    const CspHome& csp = home_->csp;
    HostProcess host(csp.env());
    const std::string opened =
        host.request(openProviderRequest(signingContainer(type()), provider(), kPin));
    const double handle = dataNumber(opened, "handleProvider").value_or(0);
    ASSERT_NE(handle, 0) << opened;

    const std::string expected[] = {csp.exportCertificate(signingContainer(type())),
                                    home_->issued[type()]};
    const std::string storages[] = {"", "STORAGE"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("storage type \"" + storages[i] + "\"");
        csp.clearCallLog();
        // On a handle the container and the password play no part: these would
        // fail if the host opened a context with them.
        const std::string answer = host.request(request({{"requestAction", "getCertificate"},
                                                         {"containerName", "no such container"},
                                                         {"providerName", provider()},
                                                         {"password", "wrong"},
                                                         {"storageType", storages[i]},
                                                         Member::num("handleProvider", handle)}));
        EXPECT_EQ(successBytes(answer, "certificate"), expected[i]);
        EXPECT_EQ(csp.count("CryptAcquireContextA"), 0u);
        EXPECT_EQ(csp.count("CryptReleaseContext"), 0u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
    expectClosed(host, handle);
}

TEST_P(GetCertificate, exchangeKeyOnly_bothWaysFindTheExchangeKeysCertificate) {
    const CspHome& csp = home_->csp;
    const std::string der = csp.exportCertificate(exchangeContainer(type()), "exchange");
    HostProcess host(csp.env());

    csp.clearCallLog();
    EXPECT_EQ(successBytes(
                  host.request(certificateRequest(exchangeContainer(type()), provider(), "", "")),
                  "certificate"),
              der);
    // The signature key is tried first; the exchange key answers.
    const auto keys = csp.calls("CryptGetUserKey");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].arg("keySpec"), "2");
    EXPECT_FALSE(keys[0].ok);
    EXPECT_EQ(keys[1].arg("keySpec"), "1");
    EXPECT_TRUE(keys[1].ok);

    csp.clearCallLog();
    EXPECT_EQ(successBytes(host.request(certificateRequest(exchangeContainer(type()), provider(),
                                                           "", "STORAGE")),
                           "certificate"),
              der);
    // The public key that searched the store is the exchange key's.
    const auto exports = csp.calls("CryptExportPublicKeyInfo");
    ASSERT_FALSE(exports.empty());
    EXPECT_EQ(exports.back().arg("keySpec"), "1");
    EXPECT_TRUE(exports.back().ok);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, GetCertificate, ::testing::Values(75, 80, 81, 1),
                         providerTypeName);

TEST_F(GetCertificateOwnHome, pagesHandle_isUsedAndLeftOpen) {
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

TEST_F(GetCertificateOwnHome, keyChoice_signatureKeyFirst_elseExchangeKey) {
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

TEST_F(GetCertificateOwnHome, store_returnsTheCertificateOfTheContainersKey) {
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

TEST_F(GetCertificateOwnHome, storageTypeOtherThanSTORAGE_takesTheContainerWay) {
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

TEST_F(GetCertificateOwnHome, unknownAliasWithoutHandle_isTheOpenProviderError) {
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
TEST_F(GetCertificateOwnHome, injectedFailures_reportTheStep_andReleaseEverything) {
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

// The store is opened without the page's context: an implementation that takes
// a context given to CertOpenSystemStoreA releases it when the store closes
// (the parameter is documented as unused), which would close the page's
// context under it. The context stays usable and closes cleanly.
TEST_F(GetCertificateOwnHome, storeWay_onPagesHandle_leavesTheContextUsable) {
    csp.createContainer("c1", 80, "1234");
    csp.installCertificate("c1");
    const std::string der = csp.exportCertificate("c1");
    const std::string file = csp.files().writeRandomFile("data.bin", 2000);
    HostProcess host(csp.env());
    const double handle =
        dataNumber(host.request(openProviderRequest("c1", providerName(80), "1234")),
                   "handleProvider")
            .value_or(0);
    ASSERT_NE(handle, 0);

    csp.clearCallLog();
    EXPECT_EQ(
        successBytes(host.request(certificateRequestOnHandle(handle, providerName(80), "STORAGE")),
                     "certificate"),
        der);
    const std::string message = answeredSignature(host.request(
        signatureRequestOnHandle(handle, providerName(80), file, "PKCS#7", "STORAGE")));
    std::string details;
    EXPECT_TRUE(verifyCmsSignature(message, file, der, &details)) << details;
    const auto stores = csp.calls("CertOpenSystemStoreA");
    ASSERT_EQ(stores.size(), 2u);
    for (const CspCall& store : stores) EXPECT_EQ(store.arg("hProv"), "0") << store.line;

    EXPECT_FALSE(answeredSignature(
                     host.request(signatureRequestOnHandle(handle, providerName(80), file, "")))
                     .empty());
    expectClosed(host, handle);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// Microsoft's software providers keep no certificate on a key: KP_CERTIFICATE
// is NTE_BAD_TYPE there. The container's certificate is then the one in "MY"
// with the key's public key, for getCertificate and the PKCS#7 signer alike.
// Any other failure of the key parameter stays the answer.
TEST_F(GetCertificateOwnHome, keyWithoutCertificateParameter_takesTheCertificateFromMY) {
    csp.createContainer("c1", 80, "1234");
    csp.installCertificate("c1");
    csp.createContainer("notInMY", 80, "1234");
    const std::string der = csp.exportCertificate("c1");
    const std::string file = csp.files().writeRandomFile("data.bin", 2000);
    const std::string badType = "CryptGetKeyParam:*:0x8009000A";

    HostProcess host(csp.env(badType));
    EXPECT_EQ(
        answeredCertificate(host.request(certificateRequest("c1", providerName(80), "1234", ""))),
        der);
    EXPECT_EQ(okCalls(csp, "CertFindCertificateInStore"), 1u);
    const std::string message = answeredSignature(
        host.request(signatureRequest("c1", providerName(80), "1234", file, "PKCS#7")));
    std::string details;
    EXPECT_TRUE(verifyCmsSignature(message, file, der, &details)) << details;
    EXPECT_EQ(cmsCertificates(message), std::vector<std::string>{der});

    // Not in "MY" either: the store's answer (CRYPT_E_NOT_FOUND).
    const std::string missing =
        host.request(certificateRequest("notInMY", providerName(80), "1234", ""));
    EXPECT_EQ(dataString(missing, "description").value_or("").rfind("Error 0x80092004 - ", 0), 0u)
        << missing;
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();

    // Another code is the container's answer: the store is not looked at.
    csp.clearCallLog();
    HostProcess other(csp.env("CryptGetKeyParam:*:0x80090020"));
    const std::string failed =
        other.request(certificateRequest("c1", providerName(80), "1234", ""));
    EXPECT_EQ(dataString(failed, "description").value_or("").rfind("Error 0x80090020 - ", 0), 0u)
        << failed;
    EXPECT_EQ(csp.count("CertOpenSystemStoreA"), 0u);
}
