// getCertificate through the real host for every provider type the software
// provider installs. The store "MY" holds, for each signing container, a
// certificate issued by a test CA for the container's key, which differs from the
// self-signed one kept in the container: so each answer shows which way it took.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AnswerReader.h"
#include "Csp.h"
#include "HostProcess.h"

namespace {

const std::string kPin = "1234";

std::string certificateRequest(const std::string& container, const std::string& provider,
                               const std::string& password, const std::string& storageType) {
    return request({{"requestAction", "getCertificate"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", password},
                    {"storageType", storageType}});
}

std::string answeredCertificate(const std::string& answer) {
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    return base64Decode(dataString(answer, "certificate").value_or(""));
}

std::size_t okCalls(const CspHome& csp, const std::string& function) {
    std::size_t n = 0;
    for (const auto& call : csp.calls(function)) n += call.ok;
    return n;
}

std::string signingContainer(int type) { return "k" + std::to_string(type); }
std::string exchangeContainer(int type) { return "x" + std::to_string(type); }

class GetCertificate : public ::testing::TestWithParam<int> {
protected:
    // One home for the suite: the containers and the CA cost openssl and key
    // generation, the cases only read them.
    static void SetUpTestSuite() {
        csp_ = new CspHome;
        ca_ = new TempDir;
        const std::string caKey = ca_->path() + "/ca.key", caCert = ca_->path() + "/ca.pem";
        CommandResult ca =
            runCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        caKey, "-out", caCert, "-subj", "/CN=Orvex Test CA", "-days", "2"});
        ASSERT_EQ(ca.status, 0) << ca.err;
        int serial = 1000;
        for (const auto& kind : providerKinds()) {
            const std::string k = signingContainer(kind.type), x = exchangeContainer(kind.type);
            csp_->createContainer(k, kind.type, kPin);
            csp_->createContainer(x, kind.type, "", "exchange");
            csp_->installCertificate(x, "exchange");

            const std::string req = ca_->path() + "/" + k + ".req";
            const std::string issued = ca_->path() + "/" + k + ".pem";
            CommandResult csr =
                csp_->tool({"request", "--container", k, "--key", "signature", "--subject",
                            "CN=Issued " + k, "--out", req, "--pin-stdin"},
                           kPin + "\n");
            ASSERT_EQ(csr.status, 0) << csr.err;
            CommandResult sign = runCommand(
                {"openssl", "x509", "-req", "-engine", "gost", "-in", req, "-CA", caCert, "-CAkey",
                 caKey, "-set_serial", std::to_string(++serial), "-days", "2", "-out", issued});
            ASSERT_EQ(sign.status, 0) << sign.err;
            csp_->installCertificateFile(issued);
            issued_[kind.type] = certificateDer(issued);
        }
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete csp_;
        ca_ = nullptr;
        csp_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(csp_, nullptr);
        ASSERT_FALSE(issued_[GetParam()].empty());
        csp_->clearCallLog();
    }

    int type() const { return GetParam(); }
    std::string provider() const { return providerName(GetParam()); }

    static CspHome* csp_;
    static TempDir* ca_;
    static std::map<int, std::string> issued_;
};

CspHome* GetCertificate::csp_ = nullptr;
TempDir* GetCertificate::ca_ = nullptr;
std::map<int, std::string> GetCertificate::issued_;

}  // namespace

TEST_P(GetCertificate, ownContext_eachWayReturnsItsPlacesCertificate_andReleasesTheContext) {
    const CspHome& csp = *csp_;
    const std::string inContainer = csp.exportCertificate(signingContainer(type()));
    ASSERT_NE(inContainer, issued_[type()]);

    struct Case {
        const char* storage;
        std::string der;
    };
    for (const Case& c :
         {Case{"", inContainer}, Case{"STORAGE", issued_[type()]}, Case{"storage", inContainer}}) {
        SCOPED_TRACE(std::string("storage type \"") + c.storage + "\"");
        csp.clearCallLog();
        HostProcess host(csp.env());
        const std::string answer =
            host.request(certificateRequest(signingContainer(type()), provider(), kPin, c.storage));
        EXPECT_EQ(answeredCertificate(answer), c.der);
        EXPECT_FALSE(dataHas(answer, "description")) << answer;
        EXPECT_EQ(okCalls(csp, "CryptAcquireContextA"), 1u);
        EXPECT_EQ(okCalls(csp, "CryptReleaseContext"), 1u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
        host.closeInput();
        EXPECT_EQ(host.waitExit(), 0);
    }
}

TEST_P(GetCertificate, pagesHandle_isUsedAsItIs_andStaysOpenForTheNextRequest) {
    const CspHome& csp = *csp_;
    HostProcess host(csp.env());
    const std::string opened = host.request(request({{"requestAction", "openCryptoProvider"},
                                                     {"containerName", signingContainer(type())},
                                                     {"providerName", provider()},
                                                     {"password", kPin}}));
    const double handle = dataNumber(opened, "handleProvider").value_or(0);
    ASSERT_NE(handle, 0) << opened;

    const std::string expected[] = {csp.exportCertificate(signingContainer(type())),
                                    issued_[type()]};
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
        EXPECT_EQ(answeredCertificate(answer), expected[i]);
        EXPECT_EQ(csp.count("CryptAcquireContextA"), 0u);
        EXPECT_EQ(csp.count("CryptReleaseContext"), 0u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
    const std::string closed = host.request(
        request({{"requestAction", "closeCryptoProvider"}, Member::num("handleProvider", handle)}));
    EXPECT_EQ(dataString(closed, "result"), "success") << closed;
}

TEST_P(GetCertificate, exchangeKeyOnly_bothWaysFindTheExchangeKeysCertificate) {
    const CspHome& csp = *csp_;
    const std::string der = csp.exportCertificate(exchangeContainer(type()), "exchange");
    HostProcess host(csp.env());

    csp.clearCallLog();
    EXPECT_EQ(answeredCertificate(
                  host.request(certificateRequest(exchangeContainer(type()), provider(), "", ""))),
              der);
    // The signature key is tried first; the exchange key answers.
    const auto keys = csp.calls("CryptGetUserKey");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].arg("keySpec"), "2");
    EXPECT_FALSE(keys[0].ok);
    EXPECT_EQ(keys[1].arg("keySpec"), "1");
    EXPECT_TRUE(keys[1].ok);

    csp.clearCallLog();
    EXPECT_EQ(answeredCertificate(host.request(
                  certificateRequest(exchangeContainer(type()), provider(), "", "STORAGE"))),
              der);
    // The public key that searched the store is the exchange key's.
    const auto exports = csp.calls("CryptExportPublicKeyInfo");
    ASSERT_FALSE(exports.empty());
    EXPECT_EQ(exports.back().arg("keySpec"), "1");
    EXPECT_TRUE(exports.back().ok);
    EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
}

INSTANTIATE_TEST_SUITE_P(ProviderTypes, GetCertificate, ::testing::Values(75, 80, 81, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "type" + std::to_string(info.param);
                         });
