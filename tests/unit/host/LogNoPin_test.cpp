// A debug log of a whole session: it starts with the start record and never
// holds the PIN, whether the PIN was right, wrong, or in text that is not JSON.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/Host.h"
#include "host/StartLog.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Frame.h"

using test_support::frame;
using test_support::readFile;

namespace {

const std::string PIN = "Pin7788Zq";
const std::string PROVIDER = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

}  // namespace

TEST(LogNoPin, DebugSession_startsWithTheStartRecordAndNeverHoldsThePin) {
    const test_support::TempDir tmp("orvexLogPin");
    const std::string& dir = tmp.path();
    const std::string home = dir + "/csp";
    setenv("ORVEX_CSP_HOME", home.c_str(), 1);
    setenv("TMP", dir.c_str(), 1);
    ASSERT_EQ(test_support::runProgram({ORVEX_CSP_TOOL_PATH, "create", "--home", home,
                                        "--provider-type", "80", "--container", "c1", "--pin", PIN})
                  .status,
              0);

    startLog(plog::debug);
    ASSERT_NE(plog::get(), nullptr);
    const std::string logName = plog::get()->getFileName();

    auto req = [](const std::string& action, const std::string& password,
                  const std::string& extra = "") {
        return R"({"contentId":"p","data":{"requestAction":")" + action + R"(","providerName":")" +
               PROVIDER + R"(","containerName":"c1","password":")" + password + "\"" + extra + "}}";
    };
    const std::vector<std::string> bodies = {
        req("openCryptoProvider", PIN),
        req("openCryptoProvider", PIN + "x"),  // a wrong PIN: failure records
        req("getCertificate", PIN),
        req("getSignature", PIN, R"(,"contentFile":"QUJD")"),
        req("getSignature", PIN, R"(,"signatureType":"PKCS#7","contentFile":"QUJD")"),
        req("noSuchAction", PIN),
        // Text that does not parse still reaches the log, masked.
        R"({"data":{"password":")" + PIN + R"(","requestAction":)",
    };
    // Through the loop, so its records of every message and answer are in too.
    const std::string input = dir + "/input";
    {
        std::string frames;
        for (const auto& b : bodies) frames += frame(b);
        test_support::writeFile(input, frames + std::string(4, '\0'));
    }
    std::FILE* in = std::fopen(input.c_str(), "rb");
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    EXPECT_EQ(runMessageLoop(in, out), 0);
    std::fclose(in);
    std::fclose(out);

    const std::string log = readFile(logName);
    const std::string first = log.substr(0, log.find('\n'));
    EXPECT_NE(first.find("Start orvexDataSigned..."), std::string::npos) << first;
    // The session really went through the records that concern the PIN.
    EXPECT_NE(log.find("Password: is exist"), std::string::npos);
    EXPECT_NE(log.find("Read message"), std::string::npos);
    EXPECT_EQ(log.find(PIN), std::string::npos) << log;
}
