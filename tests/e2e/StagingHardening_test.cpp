// Content staging against a host ended while signing, a working directory
// taken by another user, and Base64 that is wrapped or malformed, through the
// real host and provider.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/StagingHelpers.h"
#include "tests/e2e/support/AnswerReader.h"
#include "tests/e2e/support/HostProcess.h"
#include "tests/support/CspHome.h"
#include "tests/support/Files.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_UNDER_ASAN 1
#endif
#endif

using namespace std::chrono_literals;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool waitFor(const std::string& path, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The exit of a host that the signal ended. A sanitizer's handler, which the
// host gives such signals back to, reports a SIGSEGV, SIGBUS, SIGILL or SIGFPE
// and exits with 1 instead.
testing::AssertionResult endedBy(int status, int sig) {
    if (status == 128 + sig) return testing::AssertionSuccess();
#ifdef ORVEX_UNDER_ASAN
    if (status == 1 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE))
        return testing::AssertionSuccess();
#endif
    return testing::AssertionFailure() << "exit " << status << ", not 128 + " << sig;
}

// 300 bytes of every value, so the text holds "+" and "/" and runs over lines.
std::string content() {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
    return bytes;
}

// Base64 wrapped as MIME encoders write it.
std::string wrapped(const std::string& text, std::size_t width, const std::string& eol) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
    return out;
}

std::string signRequest(const std::string& base64Content) {
    return request({{"requestAction", "getSignature"},
                    {"providerName", providerName(80)},
                    {"containerName", "c1"},
                    {"contentFile", base64Content}});
}

class StagingHardening : public ::testing::Test {
protected:
    void SetUp() override {
        csp_.createContainer("c1", 80);
        ASSERT_TRUE(watch_.ok()) << "cannot watch " << WORKING_DIR;
    }
    CspHome csp_;
    WorkingDirWatch watch_;
};

}  // namespace

// The browser ends the host when the page closes, possibly while it signs.
// The host is held in signing by a call log that is a FIFO nobody reads: the
// provider blocks opening it at its first call, after the content was staged.
TEST_F(StagingHardening, HostEndedWhileSigning_leavesNoStagedFileBehind) {
    const std::string fifo = csp_.files().path() + "/calls.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> blocked = csp_.env();
    for (std::string& e : blocked) {
        if (e.rfind("ORVEX_CSP_CALL_LOG=", 0) == 0) e = "ORVEX_CSP_CALL_LOG=" + fifo;
    }

    // Every signal whose default action ends the process, those that dump a
    // core included; SIGPIPE is left out, as the host ignores it.
    std::vector<int> signals = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT,  SIGUSR1,  SIGUSR2,
                                SIGALRM, SIGXFSZ, SIGVTALRM, SIGPROF,  SIGPOLL,  SIGSYS,
                                SIGXCPU, SIGTRAP, SIGABRT,   SIGSEGV,  SIGBUS,   SIGILL,
                                SIGFPE,  SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX, SIGKILL};
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        std::string staged;
        {
            HostProcess host(blocked);
            staged = drawnNames(host.pid(), 1)[0];
            ASSERT_TRUE(host.send(signRequest(base64(content()))));
            ASSERT_TRUE(waitFor(staged, 20s)) << "the host never staged " << staged;
            ASSERT_TRUE(host.noFrameWithin(100ms)) << "the host was not held in signing";
            ASSERT_EQ(kill(host.pid(), sig), 0);
            EXPECT_TRUE(endedBy(host.waitExit(), sig));
        }
        if (sig != SIGKILL) {
            EXPECT_FALSE(exists(staged)) << "the signal handler left " << staged;
        }

        // The next host's staging removes whatever the dead one left, and signs.
        HostProcess next(csp_.env());
        std::string answer = next.request(signRequest(base64("next")));
        EXPECT_EQ(dataString(answer, "result"), "success") << answer;
        EXPECT_FALSE(exists(staged)) << "left behind: " << staged;
        next.closeInput();
        EXPECT_EQ(next.waitExit(), 0);
    }
}

TEST_F(StagingHardening, Base64Content_wrappedIsSignedWhole_malformedIsRefused) {
    const std::string bytes = content();
    const std::string text = base64(bytes);
    const std::string contentPath = csp_.files().writeFile("content.bin", bytes);
    const std::string certificate = csp_.exportCertificate("c1");
    ASSERT_NE(text.find('+'), std::string::npos);
    ASSERT_NE(text.find('/'), std::string::npos);

    struct Case {
        const char* what;
        std::string content;
        bool signs;
    };
    std::string urlSafe = text;
    for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    const std::string unpadded = base64(bytes.substr(0, 299)).substr(0, 399);
    const Case cases[] = {
        {"wrapped at 76 with CRLF", wrapped(text, 76, "\r\n"), true},
        {"wrapped at 64 with LF", wrapped(text, 64, "\n"), true},
        {"blanks and tabs", " " + text.substr(0, 100) + "\t " + text.substr(100) + " ", true},
        {"URL-safe", urlSafe, false},
        {"= in the middle", text.substr(0, 100) + "=" + text.substr(100), false},
        {"data after the padding", unpadded + "=" + "QUJD", false},
        {"a stray character", text.substr(0, 200) + "." + text.substr(200), false},
        {"a form feed", text.substr(0, 200) + "\f" + text.substr(200), false},
        {"non-ASCII", text.substr(0, 200) + "\xC3\xA9" + text.substr(200), false},
        {"cut after one character of a group", text.substr(0, 397), false},
    };
    HostProcess host(csp_.env());
    int stagedSoFar = 0;  // each staging draws the next name
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        csp_.clearCallLog();
        const std::string next = drawnNames(host.pid(), stagedSoFar + 1)[stagedSoFar];
        std::string answer = host.request(signRequest(c.content));
        if (c.signs) {
            ++stagedSoFar;
            EXPECT_EQ(dataString(answer, "result"), "success") << answer;
            std::string details;
            EXPECT_TRUE(verifyRawSignature(
                80, certificate, contentPath,
                base64Decode(dataString(answer, "signature").value_or("")), &details))
                << details;
        } else {
            EXPECT_EQ(dataString(answer, "result"), "error") << answer;
            EXPECT_EQ(dataString(answer, "description"),
                      "Bad parameter fileData in action getSignature");
            EXPECT_EQ(watch_.of(next).created, 0) << "staged although refused";
            EXPECT_EQ(csp_.count("CryptSignHashA"), 0u) << "signed although refused";
        }
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

// Whoever made /tmp/orvex_data_signed first owns it; a host of any other user
// stages in a private directory of its own instead of refusing the content.
TEST_F(StagingHardening, WorkingDirectoryOfAnotherUser_stagesInTheUsersCache) {
    const uid_t uid = 65534;
    struct stat st {};
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the host as another user";
    ASSERT_EQ(lstat(WORKING_DIR.c_str(), &st), 0);
    if (st.st_uid == uid) GTEST_SKIP() << WORKING_DIR << " belongs to the test user itself";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";

    const std::string bytes = content();
    const std::string contentPath = csp_.files().writeFile("content.bin", bytes);
    const std::string certificate = csp_.exportCertificate("c1");
    // The provider home and the user's home become the other user's.
    CommandResult own = runCommand({"chown", "-R", "65534:65534", csp_.files().path()});
    ASSERT_EQ(own.status, 0) << own.err;
    const std::string home = csp_.files().path() + "/home";
    const std::string cacheDir = home + "/.cache/orvex_data_signed";

    std::vector<std::string> env = csp_.env();
    env.push_back("XDG_RUNTIME_DIR=");
    env.push_back("XDG_CACHE_HOME=");
    HostProcess host("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", ORVEX_HOST_PATH}, env);
    const std::string wouldBeStaged = drawnNames(host.pid(), 1)[0];
    std::string answer = host.request(signRequest(base64(bytes)));
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);

    EXPECT_EQ(dataString(answer, "result"), "success") << answer;
    std::string details;
    EXPECT_TRUE(verifyRawSignature(80, certificate, contentPath,
                                   base64Decode(dataString(answer, "signature").value_or("")),
                                   &details))
        << details;
    EXPECT_EQ(watch_.of(wouldBeStaged).created, 0);
    ASSERT_EQ(lstat(cacheDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string stagedThere = cacheDir + wouldBeStaged.substr(WORKING_DIR.size());
    EXPECT_FALSE(exists(stagedThere)) << "not removed after signing";
}

// A runtime directory whose name is not UTF-8 (a file name may hold any byte
// but '/' and NUL): the signer opens the staged file under its own name, and the
// file is removed after each request, so staging never runs out of slots.
TEST_F(StagingHardening, RuntimeDirectoryNotUtf8_stagedFileIsSignedAndRemoved) {
    const uid_t uid = 65534;
    struct stat st {};
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the host as another user";
    ASSERT_EQ(lstat(WORKING_DIR.c_str(), &st), 0);
    if (st.st_uid == uid) GTEST_SKIP() << WORKING_DIR << " belongs to the test user itself";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";

    const std::string bytes = content();
    const std::string contentPath = csp_.files().writeFile("content.bin", bytes);
    const std::string certificate = csp_.exportCertificate("c1");
    const std::string run = csp_.files().path() + "/run\xFF\xFE";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    CommandResult own = runCommand({"chown", "-R", "65534:65534", csp_.files().path()});
    ASSERT_EQ(own.status, 0) << own.err;
    const std::string stagingDir = run + "/orvex_data_signed";

    std::vector<std::string> env = csp_.env();
    env.push_back("XDG_RUNTIME_DIR=" + run);
    HostProcess host("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", ORVEX_HOST_PATH}, env);
    for (std::string type : {"", "PKCS#7", ""}) {
        SCOPED_TRACE(type.empty() ? "raw" : type);
        std::string answer = host.request(request({{"requestAction", "getSignature"},
                                                   {"providerName", providerName(80)},
                                                   {"containerName", "c1"},
                                                   {"signatureType", type},
                                                   {"contentFile", base64(bytes)}}));
        EXPECT_EQ(dataString(answer, "result"), "success") << answer;
        const std::string signature = base64Decode(dataString(answer, "signature").value_or(""));
        std::string details;
        if (type.empty()) {
            EXPECT_TRUE(verifyRawSignature(80, certificate, contentPath, signature, &details))
                << details;
        } else {
            EXPECT_TRUE(verifyCmsSignature(signature, contentPath, certificate, &details))
                << details;
        }
        ASSERT_EQ(lstat(stagingDir.c_str(), &st), 0) << "staged elsewhere";
        EXPECT_TRUE(test_support::entries(stagingDir).empty()) << "the staged file was left";
    }
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}
