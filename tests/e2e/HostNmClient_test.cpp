// orvex-nm-client against the real host: what a scripted session relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/HostProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string kHost = ORVEX_HOST_PATH;
const std::string kRequest1 = R"({"contentId":"1","data":{"requestAction":"x"}})";
const std::string kRequest2 = R"({"contentId":"2","data":{"requestAction":"closeCryptoProvider"}})";
const std::string kAnswer1 =
    R"({"contentId":"1","data":{"description":"Unknow request action x","requestAction":"x","result":"error"}})";
const std::string kAnswer2 =
    R"({"contentId":"2","data":{"description":"Bad parameter handleProvider in action closeCryptoProvider","requestAction":"closeCryptoProvider","result":"error"}})";

TEST(HostNmClient, requestsFromArguments_answersOnePerLine) {
    HostProcess client(ORVEX_NM_CLIENT_PATH, {"--host", kHost, kRequest1, kRequest2}, {});
    client.closeInput();
    EXPECT_EQ(client.readAllOutput(), kAnswer1 + "\n" + kAnswer2 + "\n");
    EXPECT_EQ(client.waitExit(), 0);
}

TEST(HostNmClient, withoutHostOption_findsTheBuiltHost) {
    HostProcess client(ORVEX_NM_CLIENT_PATH, {kRequest1}, {"PATH=/nonexistent"});
    client.closeInput();
    EXPECT_EQ(client.readAllOutput(), kAnswer1 + "\n");
    EXPECT_EQ(client.waitExit(), 0);
}

TEST(HostNmClient, requestsFromStandardInput_blankLinesSkipped) {
    HostProcess client(ORVEX_NM_CLIENT_PATH, {"--host", kHost}, {});
    ASSERT_TRUE(client.sendRaw(kRequest1 + "\n\n" + kRequest2 + "\n"));
    client.closeInput();
    EXPECT_EQ(client.readAllOutput(), kAnswer1 + "\n" + kAnswer2 + "\n");
    EXPECT_EQ(client.waitExit(), 0);
}

TEST(HostNmClient, requestWithoutAnswer_failsAfterTheTimeout) {
    HostProcess client(ORVEX_NM_CLIENT_PATH,
                       {"--host", kHost, "--timeout", "1", kRequest1, "42", kRequest2}, {});
    client.closeInput();
    EXPECT_EQ(client.readAllOutput(), kAnswer1 + "\n");
    EXPECT_EQ(client.waitExit(), 1);
}

TEST(HostNmClient, hostThatCannotStart_fails) {
    HostProcess client(ORVEX_NM_CLIENT_PATH,
                       {"--host", "/nonexistent/orvex-data-signed", kRequest1}, {});
    client.closeInput();
    EXPECT_EQ(client.readAllOutput(), "");
    EXPECT_EQ(client.waitExit(), 1);
}

TEST(HostNmClient, usage) {
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"--timeout"}, 2},
        {{"--timeout", "soon"}, 2},
        {{"--verbose"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        HostProcess client(ORVEX_NM_CLIENT_PATH, c.args, {});
        client.closeInput();
        std::string out = client.readAllOutput();
        EXPECT_EQ(client.waitExit(), c.status);
        if (c.status == 0) {
            EXPECT_NE(out.find("Usage: orvex-nm-client"), std::string::npos);
        }
    }
}

}  // namespace
