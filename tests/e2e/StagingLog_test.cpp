// The host as started by the browser keeps no log: whatever it is asked, no
// file appears in its temporary directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/CspHome.h"
#include "tests/support/Files.h"

using test_support::entries;

TEST(StagingLog, DefaultThreshold_createsNoLogFileWhateverTheRequests) {
    CspHome csp;
    csp.createContainer("c1", 80, "1234");
    TempDir tmp;
    std::vector<std::string> env = csp.env();
    env.push_back("TMP=" + tmp.path());
    env.push_back("TEMP=" + tmp.path());

    HostProcess host(env);
    // Successes, failures that write error records under any threshold that
    // admits them, and input that is not a request at all.
    const std::string requests[] = {
        request({{"requestAction", "getListContainer"}, {"providerName", providerName(80)}}),
        request({{"requestAction", "openCryptoProvider"},
                 {"providerName", providerName(80)},
                 {"containerName", "c1"},
                 {"password", "wrong"}}),
        request({{"requestAction", "getSignature"},
                 {"providerName", providerName(80)},
                 {"containerName", "c1"},
                 {"password", "1234"},
                 {"contentFile", "QUJD"}}),
        request({{"requestAction", "getSignature"},
                 {"providerName", providerName(80)},
                 {"containerName", "missing"},
                 {"contentFile", "=QUJD"}}),
        request({{"requestAction", "noSuchAction"}}),
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& r : requests) EXPECT_NE(host.request(r), "");
        host.expectNoAnswer(frame("not json"));
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_TRUE(entries(tmp.path()).empty()) << entries(tmp.path()).front();
}
