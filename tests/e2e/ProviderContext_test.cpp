// Opening and closing provider contexts through the real host, against the
// software provider, with the provider's call log as the witness of what the
// host asked of the CryptoAPI.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/e2e/support/Signing.h"
#include "tests/support/CspHome.h"

namespace {

const std::string kGost2012 = providerName(80);
// What the provider answers for an invalid handle, and so the host for a page's
// handle it did not hand out.
const char kInvalidHandle[] = "Error 0x6 - The handle is invalid.";

std::string openRequest(const std::string& container, const std::string& provider,
                        const std::string& password) {
    return request({{"requestAction", "openCryptoProvider"},
                    {"containerName", container},
                    {"providerName", provider},
                    {"password", password}});
}

std::string closeRequest(double handle) {
    return request(
        {{"requestAction", "closeCryptoProvider"}, Member::num("handleProvider", handle)});
}

// The handle of a successful open, read from the answer's text: the page gets
// it as a plain JSON integer.
std::string handleText(const std::string& answer) {
    std::smatch match;
    static const std::regex member("\"handleProvider\":([^,}]*)");
    if (!std::regex_search(answer, match, member)) return "";
    return match[1];
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

class ProviderContext : public ::testing::Test {
protected:
    CspHome csp;
};

}  // namespace

TEST_F(ProviderContext, open_withPin_returnsIntegerHandle_thatCloseReleases) {
    csp.createContainer("c1", 80, "1234");
    HostProcess host(csp.env());

    const std::string opened = host.request(openRequest("c1", kGost2012, "1234"));
    EXPECT_EQ(dataString(opened, "result"), "success") << opened;
    EXPECT_FALSE(dataHas(opened, "description")) << opened;
    const std::string handle = handleText(opened);
    ASSERT_TRUE(std::regex_match(handle, std::regex("[1-9][0-9]*"))) << opened;

    auto acquire = csp.calls("CryptAcquireContextA");
    ASSERT_EQ(acquire.size(), 1u);
    EXPECT_EQ(acquire[0].arg("container"), "c1");
    EXPECT_EQ(acquire[0].arg("provider"), kGost2012);
    EXPECT_EQ(acquire[0].arg("type"), "80");
    EXPECT_EQ(acquire[0].arg("flags"), "0x40");  // silent: the PIN comes with the request
    const std::string hProv = acquire[0].output("hProv");
    auto pin = csp.calls("CryptSetProvParam");
    ASSERT_EQ(pin.size(), 1u);
    EXPECT_EQ(pin[0].arg("param"), "0x21");
    EXPECT_TRUE(pin[0].ok);
    EXPECT_EQ(csp.openContexts().size(), 1u);

    const std::string closed = host.request(closeRequest(std::stod(handle)));
    EXPECT_EQ(closed, "{\"contentId\":\"t1\",\"data\":{\"handleProvider\":" + handle +
                          ",\"requestAction\":\"closeCryptoProvider\",\"result\":\"success\"}}");
    EXPECT_TRUE(csp.openContexts().empty());
    auto releases = csp.calls("CryptReleaseContext");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].arg("hProv"), hProv);

    // Closing it again, a handle never opened or 0 is an invalid handle, told
    // by the host without a call, and the host goes on.
    csp.clearCallLog();
    for (double number : {std::stod(handle), 987654321.0, 0.0}) {
        const std::string again = host.request(closeRequest(number));
        EXPECT_EQ(dataString(again, "result"), "error") << again;
        EXPECT_EQ(dataString(again, "description"), kInvalidHandle) << again;
    }
    EXPECT_TRUE(csp.calls().empty()) << csp.calls().front().line;

    const std::string stillThere = host.request(openRequest("c1", kGost2012, "1234"));
    EXPECT_EQ(dataString(stillThere, "result"), "success") << stillThere;
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// The page holds ids of the host's table, not provider handles: only an id the
// host handed out and has not closed reaches the provider, as the context it
// stands for. A closed id (whose number a provider may give to the next
// context, another container's), a provider's own handle number, or a number
// never handed out is refused before any call.
TEST_F(ProviderContext, pageHandles_areHostIds_othersAreRefusedBeforeAnyCall) {
    csp.createContainer("c1", 80, "1234");
    csp.createContainer("c2", 80, "1234");
    const std::string file = csp.files().writeRandomFile("data.bin", 1000);
    HostProcess host(csp.env());

    const double first =
        dataNumber(host.request(openRequest("c1", kGost2012, "1234")), "handleProvider")
            .value_or(0);
    ASSERT_NE(first, 0);
    // Keys and hashes take provider numbers too, so the next context's number
    // is not the next id.
    ASSERT_EQ(
        dataString(host.request(signatureRequestOnHandle(first, kGost2012, file, "")), "result"),
        "success");
    csp.clearCallLog();
    const double second =
        dataNumber(host.request(openRequest("c2", kGost2012, "1234")), "handleProvider")
            .value_or(0);
    ASSERT_NE(second, 0);
    EXPECT_NE(second, first);
    const std::string secondContext = csp.calls("CryptAcquireContextA").at(0).output("hProv");
    ASSERT_NE(std::stod(secondContext), second);
    ASSERT_EQ(dataString(host.request(closeRequest(first)), "result"), "success");

    csp.clearCallLog();
    for (double number : {first, std::stod(secondContext), 0.0, 987654321.0}) {
        SCOPED_TRACE(number);
        const std::string signed_ =
            host.request(signatureRequestOnHandle(number, kGost2012, file, "PKCS#7"));
        EXPECT_EQ(dataString(signed_, "result"), "error") << signed_;
        EXPECT_EQ(dataString(signed_, "description"), kInvalidHandle) << signed_;
        const std::string certificate =
            host.request(request({{"requestAction", "getCertificate"},
                                  {"providerName", kGost2012},
                                  Member::num("handleProvider", number)}));
        EXPECT_EQ(dataString(certificate, "description"), kInvalidHandle) << certificate;
    }
    EXPECT_TRUE(csp.calls().empty()) << csp.calls().front().line;

    // The id names its context whatever fraction the number carries.
    const std::string signed_ =
        host.request(signatureRequestOnHandle(second + 0.9, kGost2012, file, ""));
    EXPECT_EQ(dataString(signed_, "result"), "success") << signed_;
    EXPECT_EQ(csp.calls("CryptCreateHash").at(0).arg("hProv"), secondContext);
    const std::string closed = host.request(closeRequest(second));
    EXPECT_EQ(dataString(closed, "result"), "success") << closed;
    EXPECT_EQ(csp.calls("CryptReleaseContext").at(0).arg("hProv"), secondContext);
    EXPECT_TRUE(csp.openContexts().empty());
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// A provider that refuses a PIN without setting a last error (Wine's rsaenh
// does so for PP_SIGNATURE_PIN) gets its failure described as E_FAIL, never
// with the text of success. The fault seam's code 0 is such a failure.
TEST_F(ProviderContext, pinRefusedWithoutLastError_isUnspecifiedError) {
    csp.createContainer("c1", 80, "1234");
    HostProcess host(csp.env("CryptSetProvParam:*:0x0"));
    const std::string answer = host.request(openRequest("c1", kGost2012, "1234"));
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_EQ(dataString(answer, "description"), "Error 0x80004005 - Unspecified error") << answer;
    EXPECT_FALSE(dataHas(answer, "handleProvider"));
    const auto pins = csp.calls("CryptSetProvParam");
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[1].code, "0x0") << pins[1].line;
    EXPECT_TRUE(csp.openContexts().empty());
}

// A wrong PIN is reported as a wrong PIN, whichever keys the container holds:
// when the second attempt fails only because the container has no exchange key,
// the page gets the first attempt's error.
TEST_F(ProviderContext, open_wrongPin_saysWrongPin_andReleasesTheContext) {
    const std::string wrongPin =
        "Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented.";
    struct Case {
        const char* container;
        const char* keys;
        const char* firstCode;  // of the signature PIN attempt
        const char* secondCode;
    };
    const Case cases[] = {
        {"sig", "signature", "0x8010006B", "0x8009000D"},
        {"kx", "exchange", "0x8009000D", "0x8010006B"},
        {"both", "both", "0x8010006B", "0x8010006B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        csp.createContainer(c.container, 80, "1234", c.keys);
        csp.clearCallLog();
        HostProcess host(csp.env());

        const std::string answer = host.request(openRequest(c.container, kGost2012, "4321"));
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        EXPECT_EQ(dataString(answer, "description"), wrongPin) << answer;
        EXPECT_FALSE(dataHas(answer, "handleProvider")) << answer;

        // Both PIN parameters were tried, signature first; the context is gone.
        auto pin = csp.calls("CryptSetProvParam");
        ASSERT_EQ(pin.size(), 2u);
        EXPECT_EQ(pin[0].arg("param"), "0x21");
        EXPECT_EQ(pin[1].arg("param"), "0x20");
        EXPECT_EQ(pin[0].code, c.firstCode);
        EXPECT_EQ(pin[1].code, c.secondCode);
        EXPECT_EQ(csp.count("CryptAcquireContextA"), 1u);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();

        // Signing on an own context reports the same.
        const std::string signing =
            host.request(request({{"requestAction", "getSignature"},
                                  {"containerName", c.container},
                                  {"providerName", kGost2012},
                                  {"password", "4321"},
                                  {"fileDataPath", csp.files().writeFile("data.txt", "data")}}));
        EXPECT_EQ(dataString(signing, "description"), wrongPin) << signing;
        EXPECT_FALSE(dataHas(signing, "signature")) << signing;
    }
}

TEST_F(ProviderContext, open_exchangeKeyOnlyContainer_acceptsItsPin) {
    csp.createContainer("kx", 80, "5678", "exchange");
    HostProcess host(csp.env());

    const std::string answer = host.request(openRequest("kx", kGost2012, "5678"));
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    EXPECT_FALSE(handleText(answer).empty()) << answer;
    auto pin = csp.calls("CryptSetProvParam");
    ASSERT_FALSE(pin.empty());
    EXPECT_TRUE(pin.back().ok);
}

TEST_F(ProviderContext, open_withoutPin_acquiresWithFlagsZero_andPresentsNoPin) {
    csp.createContainer("open", 80);
    HostProcess host(csp.env());

    const std::string answer = host.request(openRequest("open", kGost2012, ""));
    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    auto acquire = csp.calls("CryptAcquireContextA");
    ASSERT_EQ(acquire.size(), 1u);
    EXPECT_EQ(acquire[0].arg("flags"), "0x0");
    EXPECT_EQ(csp.count("CryptSetProvParam"), 0u);
}

TEST_F(ProviderContext, open_emptyContainerName_passesNullContainer) {
    csp.createContainer("c1", 80);
    HostProcess host(csp.env());

    const std::string answer = host.request(openRequest("", kGost2012, ""));
    auto acquire = csp.calls("CryptAcquireContextA");
    ASSERT_EQ(acquire.size(), 1u) << answer;
    EXPECT_EQ(acquire[0].arg("container"), "null");
    // The software provider has no default container: it refuses the null name.
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_TRUE(startsWith(dataString(answer, "description").value_or(""), "Error 0x")) << answer;
    EXPECT_FALSE(dataHas(answer, "handleProvider"));
    EXPECT_TRUE(csp.openContexts().empty());
}

TEST_F(ProviderContext, open_unknownAlias_isRejectedBeforeAnyCryptoApiCall) {
    HostProcess host(csp.env());
    for (const std::string alias :
         {"Nope", "crypto-pro GOST R 34.10-2012 Cryptographic Service Provider", ""}) {
        SCOPED_TRACE(alias);
        const std::string answer = host.request(openRequest("c1", alias, "1234"));
        EXPECT_EQ(answer,
                  "{\"contentId\":\"t1\",\"data\":{\"containerName\":\"c1\",\"description\":"
                  "\"Bad parameter providerName in action openCryptoProvider\",\"password\":"
                  "\"1234\",\"providerName\":\"" +
                      alias + "\",\"requestAction\":\"openCryptoProvider\",\"result\":\"error\"}}");
    }
    EXPECT_TRUE(csp.calls().empty()) << csp.calls().front().line;
}

TEST_F(ProviderContext, open_catalogueProviderNotInstalled_failsWithoutPinCall) {
    HostProcess host(csp.env());
    const std::string answer = host.request(openRequest("c1", "Avest CSP", "1234"));
    EXPECT_EQ(dataString(answer, "result"), "error") << answer;
    EXPECT_TRUE(startsWith(dataString(answer, "description").value_or(""), "Error 0x")) << answer;
    EXPECT_FALSE(dataHas(answer, "handleProvider"));
    auto acquire = csp.calls("CryptAcquireContextA");
    ASSERT_EQ(acquire.size(), 1u);
    EXPECT_FALSE(acquire[0].ok);
    EXPECT_EQ(acquire[0].arg("provider"), "Avest CSP");
    EXPECT_EQ(acquire[0].arg("type"), "420");
    EXPECT_EQ(csp.count("CryptSetProvParam"), 0u);
}

// Failures the provider is made to report: the description is the code's text,
// and every context acquired is released.
TEST_F(ProviderContext, injectedFailures_reportTheCode_andLeaveNothingOpen) {
    csp.createContainer("c1", 80, "1234");
    csp.createContainer("both", 80, "1234", "both");
    struct Case {
        const char* container;
        const char* faults;
        const char* prefix;  // of the description; empty: the open succeeds
        std::size_t acquired;
    };
    const Case cases[] = {
        {"c1", "CryptAcquireContextA:1:0x80090016", "Error 0x80090016 - ", 0},
        {"c1", "CryptSetProvParam:*:0x8010006B", "Error 0x8010006B - ", 1},
        // Only the signature PIN refused: the key-exchange PIN opens the container.
        {"both", "CryptSetProvParam:1:0x8010006B", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        csp.clearCallLog();
        HostProcess host(csp.env(c.faults));
        const std::string answer = host.request(openRequest(c.container, kGost2012, "1234"));
        std::size_t acquired = 0;
        for (const auto& call : csp.calls("CryptAcquireContextA")) acquired += call.ok;
        EXPECT_EQ(acquired, c.acquired);
        if (*c.prefix == '\0') {
            EXPECT_EQ(dataString(answer, "result"), "success") << answer;
            EXPECT_EQ(csp.count("CryptSetProvParam"), 2u);
            continue;
        }
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        const std::string description = dataString(answer, "description").value_or("");
        EXPECT_TRUE(startsWith(description, c.prefix)) << answer;
        EXPECT_NE(description, std::string(c.prefix) + "unknow error");
        EXPECT_FALSE(dataHas(answer, "handleProvider"));
        EXPECT_TRUE(csp.openContexts().empty()) << csp.openContexts().front();
    }
}
