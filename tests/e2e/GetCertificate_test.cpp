// getCertificate through the real host for every provider type the software
// provider installs. The store "MY" holds, for each signing container, a
// certificate issued by a test CA for the container's key, which differs from the
// self-signed one kept in the container: so each answer shows which way it took.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

class GetCertificate : public SigningSuite<SigningHome::Issuer::oneRsaCa> {};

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
