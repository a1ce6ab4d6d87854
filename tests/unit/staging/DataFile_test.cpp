#include "staging/DataFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "staging/Base64.h"
#include "staging/CrossProcessLock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/unit/staging/TestLog.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_UNDER_ASAN 1
#endif
#endif

using test_support::entries;
using test_support::removeTree;
using test_support::runInChild;

namespace {

const std::string WORKING_DIR = "/tmp/orvex_data_signed";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Removes a test's tree without following links.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override { TestLog::instance().mark(); }

    test_support::TempDir tmp_{"orvexStaging"};
    const std::string root_ = tmp_.path();
    const std::string dir_ = root_ + "/";
};

}  // namespace

TEST_F(StagingTest, Content_isDecodedIntoAPrivateFileOrRefusedWithARecord) {
    struct Case {
        const char* what;
        std::wstring content;
        std::optional<std::string> bytes;  // nullopt: nothing is staged
        std::string record;
    };
    const Case cases[] = {
        {"three bytes", L"AP8K", std::string("\x00\xFF\x0A", 3), " ok..."},
        {"broken into lines", L"AP8K\r\nQUJD\n",
         std::string("\x00\xFF\x0A"
                     "ABC",
                     6),
         " ok..."},
        {"starts with a blank", L" AP8K", std::string("\x00\xFF\x0A", 3), " ok..."},
        {"starts with =", L"=AP8K", std::nullopt, "Encoded file content is not valid Base64..."},
        {"URL-safe", L"AP8K-_", std::nullopt, "Encoded file content is not valid Base64..."},
        {"data after the padding", L"QQ==AP8K", std::nullopt,
         "Encoded file content is not valid Base64..."},
        {"starts non-ASCII", L"\u00e9AP8K", std::nullopt,
         "Encoded file content is not valid Base64..."},
        {"a lone character", L"A", std::nullopt, "Encoded file content is not valid Base64..."},
        {"blanks only", L" \r\n", std::nullopt, "Decoded file content is empty..."},
        {"empty", L"", std::nullopt, "Encoded file content is empty..."},
    };
    const std::regex name(std::regex_replace(dir_, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                          "OrvexDataSigned_[0-9A-Za-z]{7}\\.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestLog::instance().mark();
        std::string path = createDataFile(dir_, c.content);
        std::string log = TestLog::instance().sinceMark();
        EXPECT_NE(log.find(c.record), std::string::npos) << log;
        if (c.bytes) {
            EXPECT_TRUE(std::regex_match(path, name)) << path;
            EXPECT_EQ(readFile(path), *c.bytes);
            EXPECT_EQ(modeOf(path), 0600u);
            EXPECT_NE(log.find("Write file " + path + " ok..."), std::string::npos) << log;
            unlink(path.c_str());
        } else {
            EXPECT_EQ(path, "");
            EXPECT_TRUE(entries(root_).empty());
        }
    }
}

TEST_F(StagingTest, SecondStagingWhileTheFirstExists_getsAnotherName) {
    std::string a = createDataFile(dir_, L"QUJD");
    std::string b = createDataFile(dir_, L"REVG");
    ASSERT_NE(a, "");
    ASSERT_NE(b, "");
    EXPECT_NE(a, b);
    EXPECT_EQ(readFile(a), "ABC");
    EXPECT_EQ(readFile(b), "DEF");
}

TEST_F(StagingTest, LinkPlantedAtTheNextName_isNeverFollowed) {
    for (bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "link to an existing file" : "dangling link");
        const std::string target = root_ + "/target-" + std::to_string(targetExists);
        if (targetExists) writeFile(target, "original");
        const std::string stageDir = root_ + "/stage" + std::to_string(targetExists) + "/";
        ASSERT_EQ(mkdir(stageDir.c_str(), 0700), 0);

        // The code draws its name from the same generator: replay the seed.
        std::srand(1234);
        const std::string planted = stageDir + "OrvexDataSigned_" + gen_random(7) + ".bin";
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
        std::srand(1234);
        std::string path = createDataFile(stageDir, L"QUJD");

        EXPECT_NE(path, "");
        EXPECT_NE(path, planted);
        EXPECT_EQ(readFile(path), "ABC");
        if (targetExists) {
            EXPECT_EQ(readFile(target), "original");
        } else {
            EXPECT_FALSE(isExistLogFile(target)) << "the link was followed";
        }
        struct stat st {};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

TEST_F(StagingTest, FailingWrite_leavesNoPartOfTheContent) {
    std::vector<unsigned char> big(std::size_t{256} * 1024, 0x5A);
    const std::string text =
        orvex::Base64::base64_encode(big.data(), static_cast<uint32_t>(big.size()));
    const std::wstring content(text.begin(), text.end());
    int rc = runInChild([&] {
        // Files may grow to 64 KiB (the log stays below); the staged write beyond fails with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{rlim_t{64} * 1024, rlim_t{64} * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return createDataFile(dir_, content).empty() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(entries(root_).empty());
    EXPECT_NE(TestLog::instance().sinceMark().find("Error write file " + dir_ + "OrvexDataSigned_"),
              std::string::npos);
    // The reason is the write's own, not that of a call made after it.
    EXPECT_NE(TestLog::instance().sinceMark().find(".bin: " + std::string(std::strerror(EFBIG))),
              std::string::npos)
        << TestLog::instance().sinceMark();
}

TEST_F(StagingTest, DirectoryMissingOrEmpty_failsWithoutWritingElsewhere) {
    std::string path = createDataFile(dir_ + "missing/", L"QUJD");
    EXPECT_EQ(path, "");
    EXPECT_NE(TestLog::instance().sinceMark().find("Error open file " + dir_ +
                                                   "missing/OrvexDataSigned_"),
              std::string::npos);
    EXPECT_NE(TestLog::instance().sinceMark().find(".bin: " + std::string(std::strerror(ENOENT))),
              std::string::npos);

    // An empty directory (the working directory was refused) must not mean the
    // current directory.
    int rc = runInChild([&] {
        if (chdir(root_.c_str()) != 0) return 2;
        return createDataFile("", L"QUJD").empty() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(entries(root_).empty());
}

// These move the machine-wide working directory aside and put it back.
class WorkingDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestLog::instance().mark();
        saved_ = WORKING_DIR + ".saved-" + std::to_string(getpid());
        struct stat st {};
        moved_ = lstat(WORKING_DIR.c_str(), &st) == 0;
        if (moved_) {
            ASSERT_EQ(rename(WORKING_DIR.c_str(), saved_.c_str()), 0);
        }
        // Where a refused working directory sends the files: never the real user's.
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            savedEnv_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        unsetenv("XDG_RUNTIME_DIR");
        setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
        oldMask_ = umask(022);
    }
    void TearDown() override {
        umask(oldMask_);
        for (const auto& [name, value] : savedEnv_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        removeTree(WORKING_DIR);
        if (moved_) rename(saved_.c_str(), WORKING_DIR.c_str());
    }

    std::string saved_;
    test_support::TempDir elsewhereDir_{"orvexElsewhere"};
    test_support::TempDir cacheDir_{"orvexCache"};
    const std::string elsewhere_ = elsewhereDir_.path();
    const std::string cache_ = cacheDir_.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
    bool moved_ = false;
    mode_t oldMask_ = 0;
};

TEST_F(WorkingDirTest, Missing_isCreatedPrivateAndUsed) {
    std::string dir = prepareWorkingDir();
    EXPECT_EQ(dir, WORKING_DIR + "/");
    EXPECT_EQ(modeOf(WORKING_DIR), 0700u);
    std::string path = createDataFile(dir, L"QUJD");
    EXPECT_EQ(path.rfind(WORKING_DIR + "/OrvexDataSigned_", 0), 0u) << path;
    EXPECT_EQ(readFile(path), "ABC");
}

TEST_F(WorkingDirTest, ExistingSafeDirectory_isUsedWithItsPermissionsUntouched) {
    ASSERT_EQ(mkdir(WORKING_DIR.c_str(), 0700), 0);
    ASSERT_EQ(chmod(WORKING_DIR.c_str(), 0751), 0);
    std::string dir = prepareWorkingDir();
    EXPECT_EQ(dir, WORKING_DIR + "/");
    EXPECT_NE(createDataFile(dir, L"QUJD"), "");
    EXPECT_EQ(modeOf(WORKING_DIR), 0751u);
}

TEST_F(WorkingDirTest, UnsafeEntryAtThePath_isLeftAloneForThePerUserDirectory) {
    struct Case {
        const char* what;
        std::function<bool(const std::string& elsewhere)> plant;  // false: cannot set up here
        mode_t modeAfter;                                         // 0: not a directory we check
    };
    const Case cases[] = {
        {"a regular file",
         [](const std::string&) {
             writeFile(WORKING_DIR, "");
             return true;
         },
         0},
        {"a link to a directory of ours",
         [](const std::string& elsewhere) {
             return symlink(elsewhere.c_str(), WORKING_DIR.c_str()) == 0;
         },
         0},
        {"a directory writable by others",
         [](const std::string&) {
             return mkdir(WORKING_DIR.c_str(), 0700) == 0 && chmod(WORKING_DIR.c_str(), 0777) == 0;
         },
         0777},
        {"a directory writable by its group",
         [](const std::string&) {
             return mkdir(WORKING_DIR.c_str(), 0700) == 0 && chmod(WORKING_DIR.c_str(), 0770) == 0;
         },
         0770},
        {"a directory of another owner",
         [](const std::string&) {
             return mkdir(WORKING_DIR.c_str(), 0700) == 0 &&
                    chown(WORKING_DIR.c_str(), 65534, 65534) == 0;
         },
         0700},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        removeTree(WORKING_DIR);
        if (!c.plant(elsewhere_)) {
            skipped = true;
            continue;
        }
        TestLog::instance().mark();
        // Refused: the user's own cache directory takes its place.
        std::string dir = prepareWorkingDir();
        EXPECT_EQ(dir, cache_ + "/orvex_data_signed/");
        std::string path = createDataFile(dir, L"QUJD");
        EXPECT_EQ(path.rfind(cache_ + "/orvex_data_signed/OrvexDataSigned_", 0), 0u) << path;
        EXPECT_EQ(readFile(path), "ABC");
        removeDataFile(path);
        EXPECT_NE(TestLog::instance().sinceMark().find("Working directory " + WORKING_DIR),
                  std::string::npos);
        EXPECT_TRUE(entries(elsewhere_).empty());
        if (c.modeAfter != 0) {
            EXPECT_TRUE(entries(WORKING_DIR).empty());
            EXPECT_EQ(modeOf(WORKING_DIR), c.modeAfter);
        }
    }
    removeTree(WORKING_DIR);
    if (skipped) GTEST_SKIP() << "chown to another user is not possible here; the other cases ran";
}

TEST_F(StagingTest, StagedFile_isLockedUntilRemoved) {
    std::string path = createDataFile(dir_, L"QUJD");
    ASSERT_NE(path, "");
    // What a sweep of another host sees: the lock is taken.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // A staging in this process leaves it as well.
    std::string other = createDataFile(dir_, L"REVG");
    EXPECT_EQ(readFile(path), "ABC");

    EXPECT_TRUE(removeDataFile(path));
    EXPECT_FALSE(isExistLogFile(path));
    EXPECT_FALSE(removeDataFile(path));
    EXPECT_TRUE(removeDataFile(other));
    EXPECT_TRUE(entries(root_).empty());
    close(fd);
}

// Files that hosts left behind when they ended while signing are removed by the
// next staging; nothing else in the directory is touched.
TEST_F(StagingTest, Staging_removesTheUnlockedStagedFilesOfEndedHosts) {
    const std::string outside = root_ + "-outside";
    writeFile(outside, "outside");
    struct Entry {
        const char* name;
        std::function<bool(const std::string& path)> plant;  // false: cannot set up here
        bool removed;
    };
    int liveFd = -1;
    const Entry table[] = {
        {"OrvexDataSigned_Stale01.bin",
         [](const std::string& p) { return writeFile(p, "x"), true; }, true},
        {"OrvexDataSigned_Empty00.bin", [](const std::string& p) { return writeFile(p, ""), true; },
         true},
        {"OrvexDataSigned_Live000.bin",
         [&](const std::string& p) {
             writeFile(p, "live");
             liveFd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
             return liveFd >= 0 && flock(liveFd, LOCK_EX | LOCK_NB) == 0;
         },
         false},
        {"OrvexDataSigned_Short.bin", [](const std::string& p) { return writeFile(p, "x"), true; },
         false},
        {"OrvexDataSigned_Stale01.log",
         [](const std::string& p) { return writeFile(p, "x"), true; }, false},
        {"OrvexDataSigned_Sta-e01.bin",
         [](const std::string& p) { return writeFile(p, "x"), true; }, false},
        {"OrvexDataSigned_Stale01.bin.keep",
         [](const std::string& p) { return writeFile(p, "x"), true; }, false},
        {"notes.bin", [](const std::string& p) { return writeFile(p, "x"), true; }, false},
        {"OrvexDataSigned_Link000.bin",
         [&](const std::string& p) { return symlink(outside.c_str(), p.c_str()) == 0; }, false},
        {"OrvexDataSigned_Dir0000.bin",
         [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, false},
        {"OrvexDataSigned_Fifo000.bin",
         [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, false},
        {"OrvexDataSigned_Other00.bin",
         [](const std::string& p) {
             writeFile(p, "x");
             return geteuid() == 0 && chown(p.c_str(), 65534, 65534) == 0;
         },
         false},
    };
    std::vector<const Entry*> planted;
    for (const auto& e : table) {
        if (e.plant(dir_ + e.name)) {
            planted.push_back(&e);
        } else {
            removeTree(dir_ + e.name);
        }
    }
    std::string path = createDataFile(dir_, L"QUJD");
    ASSERT_NE(path, "");
    EXPECT_EQ(readFile(path), "ABC");
    for (const Entry* e : planted) {
        EXPECT_EQ(!isExistLogFile(dir_ + e->name), e->removed) << e->name;
    }
    EXPECT_EQ(readFile(outside), "outside");
    EXPECT_TRUE(removeDataFile(path));
    if (liveFd >= 0) close(liveFd);
    unlink(outside.c_str());
    if (planted.size() != std::size(table)) {
        GTEST_SKIP() << "a file of another owner needs root; the other entries were checked";
    }
}

TEST_F(StagingTest, TerminatingSignal_removesTheStagedFileBeforeTheProcessEnds) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string pathFile = root_ + "/path";
        int rc = runInChild([&] {
            installStagedFileCleanup();
            std::string path = createDataFile(dir_, L"QUJD");
            if (path.empty()) return 2;
            writeFile(pathFile, path);
            raise(sig);
            return 3;  // the signal did not end the process
        });
        EXPECT_EQ(rc, 128 + sig);
        const std::string staged = readFile(pathFile);
        EXPECT_NE(staged, "");
        unlink(pathFile.c_str());
        EXPECT_TRUE(entries(root_).empty()) << "left behind: " << staged;
    }

    // A signal the host was started to ignore stays ignored, and its file stays.
    int rc = runInChild([&] {
        signal(SIGHUP, SIG_IGN);
        installStagedFileCleanup();
        std::string path = createDataFile(dir_, L"QUJD");
        raise(SIGHUP);
        return !path.empty() && isExistLogFile(path) ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// Signals that no process sends: the processor's fault at a bad address, and the
// kernel's SIGXFSZ when staging writes past the file size limit. Both files of
// the process go, the one being written included.
TEST_F(StagingTest, FaultOrFileSizeLimitDuringStaging_removesTheStagedFiles) {
    struct Case {
        const char* what;
        int sig;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"a write through a null pointer", SIGSEGV,
         [] {
             volatile int* nowhere = nullptr;
             *nowhere = 1;
         }},
        {"content past RLIMIT_FSIZE", SIGXFSZ,
         [this] {
             rlimit limit{1024, 1024};
             setrlimit(RLIMIT_FSIZE, &limit);
             createDataFile(dir_, std::wstring(8192, L'A'));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = runInChild([&] {
            installStagedFileCleanup();
            if (createDataFile(dir_, L"QUJD").empty()) return 2;
            c.end();
            return 3;  // the process went on
        });
#ifdef ORVEX_UNDER_ASAN
        // The sanitizer's handler, which the fault is given back to, reports it.
        if (c.sig == SIGSEGV && rc == 1) rc = 128 + SIGSEGV;
#endif
        EXPECT_EQ(rc, 128 + c.sig);
        EXPECT_TRUE(entries(root_).empty()) << entries(root_).size() << " left behind";
    }
}

// The per-user directory that replaces a refused fixed one, tried in a child so
// that the environment can be set freely.
TEST_F(StagingTest, RefusedFixedDirectory_givesWayToAPrivateDirectoryOfTheUser) {
    const std::string fixed = root_ + "/fixed";
    const std::string run = root_ + "/run", cache = root_ + "/cache", home = root_ + "/home";
    struct Case {
        const char* what;
        std::function<bool()> plant;                           // false: cannot set up here
        std::vector<std::pair<const char*, std::string>> env;  // value "" unsets
        std::string expected;                                  // "" : nothing usable
    };
    auto fixedFile = [&] { return writeFile(fixed, ""), true; };
    const Case cases[] = {
        {"fixed is a file, private runtime directory",
         fixedFile,
         {{"XDG_RUNTIME_DIR", run}, {"XDG_CACHE_HOME", cache}},
         run + "/orvex_data_signed/"},
        {"fixed open to all, runtime directory not private",
         [&] {
             return mkdir(fixed.c_str(), 0700) == 0 && chmod(fixed.c_str(), 0777) == 0 &&
                    chmod(run.c_str(), 0755) == 0;
         },
         {{"XDG_RUNTIME_DIR", run}, {"XDG_CACHE_HOME", cache}},
         cache + "/orvex_data_signed/"},
        {"fixed is a link, no runtime directory, a home without a cache",
         [&] { return symlink(root_.c_str(), fixed.c_str()) == 0; },
         {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", home}},
         home + "/.cache/orvex_data_signed/"},
        {"fixed of another owner",
         [&] { return mkdir(fixed.c_str(), 0700) == 0 && chown(fixed.c_str(), 65534, 65534) == 0; },
         {{"XDG_RUNTIME_DIR", run}},
         run + "/orvex_data_signed/"},
        {"the runtime one is unsafe too",
         [&] {
             return mkdir((run + "/orvex_data_signed").c_str(), 0700) == 0 &&
                    chmod((run + "/orvex_data_signed").c_str(), 0777) == 0 && fixedFile();
         },
         {{"XDG_RUNTIME_DIR", run}, {"XDG_CACHE_HOME", cache}},
         cache + "/orvex_data_signed/"},
        {"nothing usable",
         [&] { return chmod(cache.c_str(), 0777) == 0 && fixedFile(); },
         {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", cache}},
         ""},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& d : {fixed, run, cache, home}) removeTree(d);
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        if (!c.plant()) {
            skipped = true;
            continue;
        }
        struct stat before {};
        lstat(fixed.c_str(), &before);
        const std::string resultFile = root_ + "/result";
        int rc = runInChild([&] {
            for (const auto& [name, value] : c.env) {
                if (value.empty()) {
                    unsetenv(name);
                } else {
                    setenv(name, value.c_str(), 1);
                }
            }
            std::string dir = prepareWorkingDirAt(fixed);
            writeFile(resultFile, dir);
            if (dir.empty()) return 0;
            std::string path = createDataFile(dir, L"QUJD");
            return readFile(path) == "ABC" && removeDataFile(path) ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(readFile(resultFile), c.expected);
        unlink(resultFile.c_str());
        if (!c.expected.empty()) {
            EXPECT_EQ(modeOf(c.expected.substr(0, c.expected.size() - 1)), 0700u);
            EXPECT_TRUE(entries(c.expected).empty());
        }
        // The refused entry stays as it was.
        struct stat after {};
        lstat(fixed.c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
    for (const auto& d : {fixed, run, cache, home}) removeTree(d);
    if (skipped) GTEST_SKIP() << "chown to another user needs root; the other cases ran";
}
