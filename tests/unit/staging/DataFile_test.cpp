#include "DataFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "ChildProcess.h"
#include "CrossProcessLock.h"
#include "TestLog.h"

namespace {

const std::string WORKING_DIR = "/tmp/orvex_data_signed";

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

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
void removeTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const auto& e : entries(path)) removeTree(path + "/" + e);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestLog::instance().mark();
        char tmpl[] = "/tmp/orvexStagingXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/";
    }
    void TearDown() override { removeTree(root_); }

    std::string root_;
    std::string dir_;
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
        {"broken into lines", L"AP8K\nQUJD", std::string("\x00\xFF\x0A", 3), " ok..."},
        {"starts with =", L"=AP8K", std::nullopt, "Decoded file content is empty..."},
        {"starts with a blank", L" AP8K", std::nullopt, "Decoded file content is empty..."},
        {"starts non-ASCII", L"\u00e9AP8K", std::nullopt, "Decoded file content is empty..."},
        {"a lone character", L"A", std::nullopt, "Decoded file content is empty..."},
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
    std::vector<unsigned char> big(256 * 1024, 0x5A);
    const std::string text =
        orvex::Base64::base64_encode(big.data(), static_cast<uint32_t>(big.size()));
    const std::wstring content(text.begin(), text.end());
    int rc = runInChild([&] {
        // Files may grow to 64 KiB (the log stays below); the staged write beyond fails with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        return createDataFile(dir_, content).empty() ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(entries(root_).empty());
    EXPECT_NE(TestLog::instance().sinceMark().find("Error write file " + dir_ + "OrvexDataSigned_"),
              std::string::npos);
}

TEST_F(StagingTest, DirectoryMissingOrEmpty_failsWithoutWritingElsewhere) {
    std::string path = createDataFile(dir_ + "missing/", L"QUJD");
    EXPECT_EQ(path, "");
    EXPECT_NE(TestLog::instance().sinceMark().find("Error open file " + dir_ +
                                                   "missing/OrvexDataSigned_"),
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
        char tmpl[] = "/tmp/orvexElsewhereXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        elsewhere_ = tmpl;
        oldMask_ = umask(022);
    }
    void TearDown() override {
        umask(oldMask_);
        removeTree(WORKING_DIR);
        removeTree(elsewhere_);
        if (moved_) rename(saved_.c_str(), WORKING_DIR.c_str());
    }

    std::string saved_;
    std::string elsewhere_;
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

TEST_F(WorkingDirTest, UnsafeEntryAtThePath_refusesStagingAndWritesNothing) {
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
        std::string dir = prepareWorkingDir();
        EXPECT_EQ(dir, "");
        EXPECT_EQ(createDataFile(dir, L"QUJD"), "");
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
