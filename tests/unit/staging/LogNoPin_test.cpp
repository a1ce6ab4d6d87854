// A debug log of a whole session: it starts with the start record and never
// holds the PIN, whether the PIN was right, wrong, or in text that is not JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/Host.h"
#include "host/StartLog.h"

namespace {

const std::string PIN = "Pin7788Zq";
const std::string PROVIDER = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string frame(const std::string& body) {
    std::string out;
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out + body;
}

int run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(LogNoPin, DebugSession_startsWithTheStartRecordAndNeverHoldsThePin) {
    char tmpl[] = "/tmp/orvexLogPinXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string home = dir + "/csp";
    setenv("ORVEX_CSP_HOME", home.c_str(), 1);
    setenv("TMP", dir.c_str(), 1);
    ASSERT_EQ(run({ORVEX_CSP_TOOL_PATH, "create", "--home", home, "--provider-type", "80",
                   "--container", "c1", "--pin", PIN}),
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
        std::ofstream in(input, std::ios::binary);
        for (const auto& b : bodies) in << frame(b);
        in << std::string(4, '\0');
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

    std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
}
