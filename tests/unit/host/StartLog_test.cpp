#include "host/StartLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "staging/CrossProcessLock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

using namespace std::chrono_literals;
using test_support::readFile;
using test_support::runInChild;

namespace {

struct Env {
    std::optional<std::string> tmp;
    std::optional<std::string> temp;
};

void applyEnv(const Env& env) {
    unsetenv("TMP");
    unsetenv("TEMP");
    if (env.tmp) setenv("TMP", env.tmp->c_str(), 1);
    if (env.temp) setenv("TEMP", env.temp->c_str(), 1);
}

// Runs startLog in a fresh child (startLog is once per process) after
// `before`, and returns the name the logger was given ("" on failure).
std::string startLogInChild(
    const Env& env, plog::Severity severity, const std::function<void()>& before = [] {}) {
    int p[2];
    if (pipe(p) != 0) return "";
    int rc = runInChild(
        [&] {
            close(p[0]);
            applyEnv(env);
            before();
            startLog(severity);
            if (!plog::get()) return 1;
            std::string name = plog::get()->getFileName();
            return write(p[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0
                                                                                              : 2;
        },
        20s);
    close(p[1]);
    std::string name;
    char buf[4096];
    pollfd pf{p[0], POLLIN, 0};
    while (poll(&pf, 1, 1000) == 1) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        name.append(buf, static_cast<std::size_t>(n));
    }
    close(p[0]);
    EXPECT_EQ(rc, 0);
    return name;
}

std::string escape(const std::string& s) {
    return std::regex_replace(s, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

class StartLogTest : public ::testing::Test {
protected:
    test_support::TempDir tmp_{"orvexStartLog"};
    const std::string dir_ = tmp_.path();
};

}  // namespace

TEST_F(StartLogTest, Name_comesFromTmpElseTempElseTmpDir) {
    struct Case {
        const char* what;
        Env env;
        std::string prefix;
    };
    const Case cases[] = {
        {"TMP", {"/var/tmp", std::nullopt}, "/var/tmp/"},
        {"TMP before TEMP", {"/var/tmp", dir_}, "/var/tmp/"},
        {"TEMP with a trailing slash", {std::nullopt, dir_ + "/"}, dir_ + "//"},
        {"neither", {std::nullopt, std::nullopt}, "/tmp/"},
        {"TMP set but empty", {"", dir_}, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = startLogInChild(c.env, plog::none);
        EXPECT_TRUE(std::regex_match(
            name, std::regex(escape(c.prefix) + "OrvexDataSigned_[0-9A-Za-z]{7}\\.log")))
            << name;
        // Threshold none: the name is chosen but no file is made.
        struct stat st {};
        EXPECT_NE(lstat(name.c_str(), &st), 0) << name;
    }
}

TEST_F(StartLogTest, FirstDrawnNameTaken_anotherIsChosenAndTheEntryUntouched) {
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "existing file");
        std::string planted;
        const std::string target = dir_ + "/target" + std::to_string(dangling);
        std::string name = startLogInChild({dir_, std::nullopt}, plog::debug, [&] {
            // The same seed startLog will use, so the same first name.
            std::srand(static_cast<unsigned>(getpid()));
            planted = dir_ + "/OrvexDataSigned_" + gen_random(7) + ".log";
            if (dangling) {
                (void)!symlink(target.c_str(), planted.c_str());
            } else {
                std::ofstream(planted) << "someone else's";
            }
            // Tell the parent which name was planted, through the file system.
            std::ofstream(dir_ + "/planted") << planted;
        });
        planted = readFile(dir_ + "/planted");
        unlink((dir_ + "/planted").c_str());
        ASSERT_NE(planted, "");
        EXPECT_NE(name, planted);
        EXPECT_EQ(name.rfind(dir_ + "/OrvexDataSigned_", 0), 0u) << name;
        EXPECT_NE(readFile(name).find("Start orvexDataSigned..."), std::string::npos);
        if (dangling) {
            EXPECT_NE(access(target.c_str(), F_OK), 0) << "the log followed the link";
        } else {
            EXPECT_EQ(readFile(planted), "someone else's");
        }
    }
}

TEST_F(StartLogTest, ThresholdDebug_createsAPrivateFileStartingWithTheStartRecord) {
    std::string name = startLogInChild({dir_, std::nullopt}, plog::debug);
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = readFile(name);
    std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find("Start orvexDataSigned..."), std::string::npos) << first;
    EXPECT_NE(first.find("startLog"), std::string::npos) << first;
}

TEST_F(StartLogTest, ThresholdError_createsNoFileUntilAnErrorRecord) {
    int rc = runInChild([&] {
        applyEnv({dir_, std::nullopt});
        startLog(plog::error);
        std::string name = plog::get()->getFileName();
        if (access(name.c_str(), F_OK) == 0) return 1;  // the debug record must not make it
        PLOGE << L"first error";
        return access(name.c_str(), F_OK) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}
