// host.conf's tsa-url: the user's file (read second) overrides the machine's,
// a line that is not one http(s) URL is ignored and the earlier value holds, and
// a file in place of host.conf that is no regular file is not read (no hang).
#include "host/HostConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/Platform.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

TEST(HostConfig, tsaUrl_lastValidLineWins_otherLinesIgnored) {
    const struct {
        const char* what;
        std::vector<std::string> texts;
        const char* url;
    } cases[] = {
        {"none", {}, ""},
        {"the machine's", {"tsa-url http://tsa.example/ts\n"}, "http://tsa.example/ts"},
        {"the user's over the machine's",
         {"tsa-url http://machine.example/\n", "# mine\ntsa-url https://user.example/tsa\n"},
         "https://user.example/tsa"},
        {"a bad user line keeps the machine's",
         {"tsa-url http://machine.example/\n", "tsa-url file:///etc/passwd\n"},
         "http://machine.example/"},
        {"blanks, tabs and CR around the words",
         {"  tsa-url\thttp://a.example/x \r\n"},
         "http://a.example/x"},
        {"scheme in capitals", {"tsa-url HTTPS://A.example/\n"}, "HTTPS://A.example/"},
        {"a comment", {"# tsa-url http://commented.example/\n"}, ""},
        {"two values", {"tsa-url http://a.example/ http://b.example/\n"}, ""},
        {"no value", {"tsa-url\n"}, ""},
        {"no host", {"tsa-url http://\n"}, ""},
        {"another scheme", {"tsa-url ftp://a.example/\n"}, ""},
        {"no scheme", {"tsa-url a.example/tsa\n"}, ""},
        {"a key that only begins so", {"tsa-urls http://a.example/\n"}, ""},
        {"a control character", {std::string("tsa-url http://a.example/\x01x\n")}, ""},
        {"non-ASCII", {"tsa-url http://\xD0\xB0.example/\n"}, ""},
        {"the last of one file",
         {"tsa-url http://1.example/\ntsa-url http://2.example/\n"},
         "http://2.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tsaUrlFrom(c.texts), c.url);
    }
}

// max-staged-bytes: bytes, or K, M, G, T as powers of 1024; a value that is
// not one such number, or overflows 64 bits, is ignored and the earlier holds.
TEST(HostConfig, maxStagedBytes_lastValidLineWins_defaultLetsAGibibyteThrough) {
    const struct {
        const char* what;
        std::vector<std::string> texts;
        std::uint64_t bound;
    } cases[] = {
        {"none", {}, DEFAULT_MAX_STAGED_BYTES},
        {"bytes", {"max-staged-bytes 1000\n"}, 1000},
        {"suffixes", {"max-staged-bytes 3K\n"}, 3072},
        {"mebibytes", {"max-staged-bytes 2M\n"}, 2u << 20},
        {"gibibytes, the user's over the machine's",
         {"max-staged-bytes 1M\n", "max-staged-bytes 16G\n"},
         std::uint64_t{16} << 30},
        {"tebibytes", {"max-staged-bytes 1T"}, std::uint64_t{1} << 40},
        {"zero", {"max-staged-bytes 0\n"}, 0},
        {"a bad line keeps the earlier", {"max-staged-bytes 5\n", "max-staged-bytes lots\n"}, 5},
        {"lower-case suffix", {"max-staged-bytes 1g\n"}, DEFAULT_MAX_STAGED_BYTES},
        {"two suffixes", {"max-staged-bytes 1KM\n"}, DEFAULT_MAX_STAGED_BYTES},
        {"negative", {"max-staged-bytes -1\n"}, DEFAULT_MAX_STAGED_BYTES},
        {"two values", {"max-staged-bytes 1 2\n"}, DEFAULT_MAX_STAGED_BYTES},
        {"past 64 bits", {"max-staged-bytes 18446744073709551616\n"}, DEFAULT_MAX_STAGED_BYTES},
        {"a suffix past 64 bits", {"max-staged-bytes 16777216T\n"}, DEFAULT_MAX_STAGED_BYTES},
        {"the largest", {"max-staged-bytes 18446744073709551615\n"}, UINT64_MAX},
        {"a comment", {"# max-staged-bytes 1\n"}, DEFAULT_MAX_STAGED_BYTES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(maxStagedBytesFrom(c.texts), c.bound);
    }
    EXPECT_GE(DEFAULT_MAX_STAGED_BYTES, std::uint64_t{1} << 30);
}

// Which files: $XDG_CONFIG_HOME/orvex-data-signed/host.conf when that is an
// absolute path, else ~/.config/...; a FIFO there is skipped without blocking.
TEST(HostConfig, userFile_followsXdgConfigHome_elseHome_andOnlyARegularFile) {
    test_support::TempDir dir;
    const std::string xdg = dir.path() + "/xdg", home = dir.path() + "/home";
    for (const std::string& base : {xdg, home + "/.config"}) {
        ASSERT_EQ(::system(("mkdir -p '" + base + "/orvex-data-signed'").c_str()), 0);
    }
    test_support::writeFile(xdg + "/orvex-data-signed/host.conf", "tsa-url http://xdg.example/\n");
    test_support::writeFile(home + "/.config/orvex-data-signed/host.conf",
                            "tsa-url http://home.example/\n");
    const std::string fifo = dir.path() + "/fifo/orvex-data-signed";
    ASSERT_EQ(::system(("mkdir -p '" + fifo + "'").c_str()), 0);
    ASSERT_EQ(::mkfifo((fifo + "/host.conf").c_str(), 0600), 0);

    const struct {
        const char* xdg;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {nullptr, "http://home.example/"},
        {"", "http://home.example/"},
        {"relative/dir", "http://home.example/"},
        {"XDG", "http://xdg.example/"},
        {"FIFO", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "unset");
        // In a child: the environment is the process's own, and a read that
        // blocks ends there, bounded, not in the test.
        const int status = test_support::runInChild(
            [&] {
                ::setenv("HOME", home.c_str(), 1);
                if (c.xdg == nullptr) {
                    ::unsetenv("XDG_CONFIG_HOME");
                } else {
                    const std::string value = std::string(c.xdg) == "XDG"    ? xdg
                                              : std::string(c.xdg) == "FIFO" ? dir.path() + "/fifo"
                                                                             : c.xdg;
                    ::setenv("XDG_CONFIG_HOME", value.c_str(), 1);
                }
                // The machine's file may exist on this machine: it comes first.
                struct stat info {};
                const std::size_t machine =
                    ::stat("/etc/orvex-data-signed/host.conf", &info) == 0 ? 1 : 0;
                const std::vector<std::string> texts = configurationTexts();
                if (c.expected.empty()) return texts.size() == machine ? 0 : 1;
                if (texts.size() != machine + 1) return 2;
                return tsaUrlFrom({texts.back()}) == c.expected ? 0 : 3;
            },
            std::chrono::seconds(10));
        EXPECT_EQ(status, 0);
    }
}
