// Guessing a container's PIN through the real host: the software provider counts
// wrong PINs per container for every process, blocks the container at the limit
// (settings.conf of the provider home), keeps it blocked across restarts, and
// only its owner's orvex-csp unblock opens it again.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/CspHome.h"

namespace {

const std::string kBlocked =
    "Error 0x8010006C - The card cannot be accessed because the maximum number of PIN entry "
    "attempts has been reached.";
const std::string kWrong =
    "Error 0x8010006B - The card cannot be accessed because the wrong PIN was presented.";

std::string openRequest(const std::string& container, const std::string& password) {
    return request({{"requestAction", "openCryptoProvider"},
                    {"containerName", container},
                    {"providerName", providerName(80)},
                    {"password", password}});
}

class PinRetries : public ::testing::Test {
protected:
    void setLimit(int limit) const {
        const std::string path = csp.home() + "/settings.conf";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "pin-retries %d\n", limit);
        std::fclose(f);
    }
    // PIN attempts (CryptSetProvParam) in the call log that failed with code.
    std::size_t pinFailures(const std::string& code) const {
        std::size_t n = 0;
        for (const CspCall& call : csp.calls("CryptSetProvParam"))
            n += !call.ok && call.code == code;
        return n;
    }
    CspHome csp;
};

}  // namespace

TEST_F(PinRetries, WrongPinsFromTwoHosts_blockTheContainer_acrossRestarts_untilUnblock) {
    csp.createContainer("c1", 80, "1234");
    setLimit(3);
    {
        HostProcess first(csp.env());
        for (const char* guess : {"0000", "1111"}) {
            const std::string answer = first.request(openRequest("c1", guess));
            EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        }
        first.closeInput();
        EXPECT_EQ(first.waitExit(), 0);
    }
    EXPECT_EQ(pinFailures("0x8010006B"), 2u);

    HostProcess second(csp.env());
    // The third wrong PIN reaches the limit; then even the right one is refused,
    // whichever of the two PIN parameters the host presents it as.
    for (const char* pin : {"2222", "1234"}) {
        const std::string answer = second.request(openRequest("c1", pin));
        EXPECT_EQ(dataString(answer, "description"), kBlocked) << answer;
        EXPECT_FALSE(dataHas(answer, "handleProvider")) << answer;
    }
    second.closeInput();
    EXPECT_EQ(second.waitExit(), 0);

    // Nothing is kept in a process: a new host finds the container blocked.
    HostProcess restarted(csp.env());
    EXPECT_EQ(dataString(restarted.request(openRequest("c1", "1234")), "description"), kBlocked);

    const CommandResult unblocked =
        csp.tool({"unblock", "--container", "c1", "--pin-stdin"}, "1234\n");
    ASSERT_EQ(unblocked.status, 0) << unblocked.err;
    const std::string opened = restarted.request(openRequest("c1", "1234"));
    EXPECT_EQ(dataString(opened, "result"), "success") << opened;
    EXPECT_EQ(csp.openContexts().size(), 1u);
}

// Each action that takes a PIN tells, with a wrong one, how many tries the
// container has left: counted across actions, none once it is blocked (the
// page then has the block's own text), none for a right PIN.
TEST_F(PinRetries, WrongPin_answersTheTriesLeft_inEveryActionThatTakesAPin) {
    csp.createContainer("c1", 80, "1234");
    setLimit(4);
    const std::string file = csp.files().writeFile("data.bin", "to sign");
    auto withPin = [&](const std::string& action, const std::string& pin) {
        return request({{"requestAction", action},
                        {"containerName", "c1"},
                        {"providerName", providerName(80)},
                        {"password", pin},
                        {"fileDataPath", file},
                        {"storageType", ""}});
    };
    HostProcess host(csp.env());
    const struct {
        const char* action;
        const char* pin;
        std::optional<double> left;
        const std::string& description;
    } steps[] = {
        {"openCryptoProvider", "0000", 3, kWrong},
        {"getSignature", "1111", 2, kWrong},
        {"getCertificate", "2222", 1, kWrong},
        {"getSignature", "3333", std::nullopt, kBlocked},
        {"openCryptoProvider", "1234", std::nullopt, kBlocked},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.action) + " " + step.pin);
        const std::string answer = host.request(withPin(step.action, step.pin));
        EXPECT_EQ(dataString(answer, "result"), "error") << answer;
        EXPECT_EQ(dataString(answer, "description"), step.description) << answer;
        EXPECT_EQ(dataNumber(answer, "pinTriesLeft"), step.left) << answer;
    }
    ASSERT_EQ(csp.tool({"unblock", "--container", "c1", "--pin-stdin"}, "1234\n").status, 0);
    const std::string opened = host.request(withPin("openCryptoProvider", "1234"));
    EXPECT_EQ(dataString(opened, "result"), "success") << opened;
    EXPECT_FALSE(dataHas(opened, "pinTriesLeft")) << opened;
    // The count is per request: an answer after a refused PIN does not carry it.
    const std::string listed = host.request(
        request({{"requestAction", "getListContainer"}, {"providerName", providerName(80)}}));
    EXPECT_FALSE(dataHas(listed, "pinTriesLeft")) << listed;
}

// A container with both keys under one PIN: the host offers a wrong PIN to both,
// which counts as one guess, so the page is told the wrong PIN's own text.
TEST_F(PinRetries, RightPinBeforeTheLimit_startsTheCountAgain) {
    csp.createContainer("both", 80, "1234", "both");
    setLimit(3);
    HostProcess host(csp.env());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const char* guess : {"0000", "1111"}) {
            EXPECT_EQ(dataString(host.request(openRequest("both", guess)), "description"), kWrong);
        }
        const std::string answer = host.request(openRequest("both", "1234"));
        EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    }
}

// Fifteen hosts guessing at once check no more PINs than the limit allows: every
// attempt is counted before its PIN is checked, under the container's lock.
TEST_F(PinRetries, ParallelHosts_checkNoMorePinsThanTheLimit) {
    constexpr int kHosts = 15;
    constexpr int kRounds = 3;
    constexpr int kLimit = 5;
    csp.createContainer("c1", 80, "1234");
    setLimit(kLimit);
    std::vector<std::unique_ptr<HostProcess>> hosts;
    hosts.reserve(kHosts);
    for (int h = 0; h < kHosts; ++h) hosts.push_back(std::make_unique<HostProcess>(csp.env()));
    for (int r = 0; r < kRounds; ++r) {
        for (int h = 0; h < kHosts; ++h) {
            ASSERT_TRUE(hosts[h]->send(openRequest("c1", "guess" + std::to_string(h * 10 + r))));
        }
        for (int h = 0; h < kHosts; ++h) {
            const std::optional<std::string> answer = hosts[h]->readFrame(std::chrono::seconds(60));
            ASSERT_TRUE(answer.has_value()) << "host " << h;
            EXPECT_EQ(dataString(*answer, "result"), "error") << *answer;
        }
    }
    // The signature PIN attempts: limit - 1 refused as wrong, the one that used
    // the last attempt and all later ones as blocked.
    std::size_t wrong = 0, blocked = 0;
    for (const CspCall& call : csp.calls("CryptSetProvParam")) {
        if (call.arg("param") != "0x21") continue;
        wrong += call.code == "0x8010006B";
        blocked += call.code == "0x8010006C";
    }
    EXPECT_EQ(wrong, static_cast<std::size_t>(kLimit - 1));
    EXPECT_EQ(blocked, static_cast<std::size_t>(kHosts * kRounds - (kLimit - 1)));
    EXPECT_EQ(dataString(hosts[0]->request(openRequest("c1", "1234")), "description"), kBlocked);
}
