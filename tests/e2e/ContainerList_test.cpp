// Listing a provider's key containers through the real host.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/CspHome.h"

namespace {

std::string listRequest(const std::string& provider) {
    return request({{"requestAction", "getListContainer"}, {"providerName", provider}});
}

std::string exactAnswer(const std::string& provider, const std::string& containers) {
    return "{\"contentId\":\"t1\",\"data\":{\"containers\":\"" + containers +
           "\",\"providerName\":\"" + provider +
           "\",\"requestAction\":\"getListContainer\",\"result\":\"success\"}}";
}

// The containers as the administration command lists them for a type: one a
// line, the type, a tab, the name.
std::vector<std::string> toolList(const CspHome& csp, int type) {
    CommandResult listed = csp.tool({"list", "--provider-type", std::to_string(type)});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(line.substr(line.find('\t') + 1));
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ";") + name;
    return text;
}

class ContainerList : public ::testing::Test {
protected:
    // Every listing works on a verify context of its own, released afterwards.
    void expectReleased() const {
        std::size_t acquired = 0, released = 0;
        for (const auto& call : csp.calls("CryptAcquireContextA")) acquired += call.ok;
        for (const auto& call : csp.calls("CryptReleaseContext")) released += call.ok;
        EXPECT_EQ(acquired, released);
        EXPECT_TRUE(csp.openObjects().empty()) << csp.openObjects().front();
    }
    CspHome csp;
};

const std::string kGost2012 = providerName(80);

}  // namespace

TEST_F(ContainerList, noContainers_succeedsWithoutContainersMember) {
    HostProcess host(csp.env());
    const std::string answer = host.request(listRequest(kGost2012));
    EXPECT_EQ(answer, "{\"contentId\":\"t1\",\"data\":{\"providerName\":\"" + kGost2012 +
                          "\",\"requestAction\":\"getListContainer\",\"result\":\"success\"}}");
    auto acquire = csp.calls("CryptAcquireContextA");
    ASSERT_EQ(acquire.size(), 1u);
    EXPECT_EQ(acquire[0].arg("container"), "null");
    EXPECT_EQ(acquire[0].arg("flags"), "0xF0000000");
    expectReleased();
}

TEST_F(ContainerList, oneContainer_isListedWithoutSeparator) {
    csp.createContainer("only", 80, "1234");
    HostProcess host(csp.env());
    EXPECT_EQ(host.request(listRequest(kGost2012)), exactAnswer(kGost2012, "only"));
    expectReleased();
}

TEST_F(ContainerList, severalContainers_inTheProvidersOrder_longNamesInFull) {
    // A name longer than those before it, and one outside ASCII.
    const std::string longName = "z-" + std::string(200, 'x');
    for (const std::string name : {"b1", "a2", "c3-\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87", "d4"})
        csp.createContainer(name, 80);
    // The certificate subject has a length limit that the container name has not.
    csp.createContainer(longName, 80, "", "signature", true, "CN=long");
    // Another provider type's container stays out of this type's list.
    csp.createContainer("rsa-only", 1);

    const std::vector<std::string> expected = toolList(csp, 80);
    ASSERT_EQ(expected.size(), 5u);
    HostProcess host(csp.env());
    const std::string answer = host.request(listRequest(kGost2012));
    EXPECT_EQ(answer, exactAnswer(kGost2012, joined(expected)));
    EXPECT_NE(answer.find(longName + "\""), std::string::npos) << answer;
    EXPECT_EQ(answer.find("rsa-only"), std::string::npos) << answer;
    expectReleased();
}

TEST_F(ContainerList, unknownAlias_failsBeforeAnyCryptoApiCall) {
    csp.createContainer("c1", 80);
    HostProcess host(csp.env());
    const std::string answer = host.request(listRequest("Crypto-Pro"));
    EXPECT_EQ(answer,
              "{\"contentId\":\"t1\",\"data\":{\"description\":\"Bad parameter providerName "
              "in action getListContainer\",\"providerName\":\"Crypto-Pro\","
              "\"requestAction\":\"getListContainer\",\"result\":\"error\"}}");
    EXPECT_TRUE(csp.calls().empty()) << csp.calls().front().line;
}

TEST_F(ContainerList, injectedFailures_releaseTheContext) {
    for (const std::string name : {"first", "second", "third"}) csp.createContainer(name, 80);
    const std::vector<std::string> names = toolList(csp, 80);
    ASSERT_EQ(names.size(), 3u);

    struct Case {
        const char* faults;
        const char* result;
        std::string containers;  // on success
        const char* prefix;      // of the description on error
    };
    const Case cases[] = {
        {"CryptAcquireContextA:1:0x80090017", "error", "", "Error 0x80090017 - "},
        // The size query is the first CryptGetProvParam call.
        {"CryptGetProvParam:1:0x80090020", "error", "", "Error 0x80090020 - "},
        // Calls 2, 3 and 4 give the names. A failure midway is the action's
        // error, never a part of the list passed off as all of it.
        {"CryptGetProvParam:2:0x80090020", "error", "", "Error 0x80090020 - "},
        {"CryptGetProvParam:3:0x8009000D", "error", "", "Error 0x8009000D - "},
        {"CryptGetProvParam:4:0x80090020", "error", "", "Error 0x80090020 - "},
        // The fifth call would say ERROR_NO_MORE_ITEMS; another code there is
        // an error too. Only the end of the list ends it quietly.
        {"CryptGetProvParam:5:0x80090020", "error", "", "Error 0x80090020 - "},
        {"CryptGetProvParam:3:0x103", "success", names[0], ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        csp.clearCallLog();
        HostProcess host(csp.env(c.faults));
        const std::string answer = host.request(listRequest(kGost2012));
        EXPECT_EQ(dataString(answer, "result"), c.result) << answer;
        if (std::string(c.result) == "success") {
            EXPECT_EQ(dataString(answer, "containers").value_or(""), c.containers) << answer;
            EXPECT_FALSE(dataHas(answer, "description")) << answer;
        } else {
            const std::string description = dataString(answer, "description").value_or("");
            EXPECT_EQ(description.rfind(c.prefix, 0), 0u) << answer;
            EXPECT_NE(description, std::string(c.prefix) + "unknow error");
            EXPECT_FALSE(dataHas(answer, "containers"));
        }
        expectReleased();
    }
}
