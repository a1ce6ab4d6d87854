#include "log/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/Files.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    std::string read(const std::string& path) { return test_support::readFile(path); }
    bool exists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    test_support::TempDir tmp_{"orvex-log-test"};
    const std::string dir_ = tmp_.path();
};

int evaluations = 0;
const wchar_t* counted() {
    ++evaluations;
    return L"x";
}

TEST_F(LogTest, Init_createsNoFileUntilARecordPasses) {
    std::string name = dir_ + "/a.log";
    plog::init(plog::error, name.c_str(), 0, 0);
    EXPECT_FALSE(exists(name));
    PLOGD << L"filtered out";
    EXPECT_FALSE(exists(name));
    PLOGE << L"kept";
    EXPECT_TRUE(exists(name));
}

TEST_F(LogTest, ThresholdNone_neverComposesARecord) {
    std::string name = dir_ + "/none.log";
    plog::init(plog::none, name.c_str(), 0, 0);
    evaluations = 0;
    PLOGE << counted();
    PLOGD << counted();
    EXPECT_EQ(evaluations, 0);
    EXPECT_FALSE(exists(name));
}

TEST_F(LogTest, Record_carriesSeverityFunctionLineAndUtf8Text) {
    std::string name = dir_ + "/b.log";
    plog::init(plog::debug, name.c_str(), 0, 0);
    unsigned long long handle = 18446744073709551615ull;
    // U+00E9, then a surrogate pair for U+1F600, then a lone lead surrogate.
    std::wstring wide = L"caf\u00e9 ";
    wide += static_cast<wchar_t>(0xD83D);
    wide += static_cast<wchar_t>(0xDE00);
    wide += static_cast<wchar_t>(0xD800);
    int line = __LINE__ + 1;
    PLOGD << L"Handle provider: " << handle << " " << wide;
    std::string text = read(name);
    EXPECT_NE(text.find("DEBUG"), std::string::npos) << text;
    EXPECT_NE(text.find("Record_carriesSeverityFunctionLineAndUtf8Text"), std::string::npos)
        << text;
    EXPECT_NE(text.find("@" + std::to_string(line) + "]"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "Handle provider: 18446744073709551615 caf\xC3\xA9 \xF0\x9F\x98\x80\xEF\xBF\xBD\n"),
        std::string::npos)
        << text;
}

TEST_F(LogTest, CsvName_selectsTheCsvFormat) {
    std::string name = dir_ + "/c.csv";
    plog::init(plog::debug, name.c_str(), 0, 0);
    PLOGE << L"say \"hi\"";
    std::string text = read(name);
    EXPECT_EQ(text.rfind("Date;Time;Severity;TID;This;Function;Message\n", 0), 0u) << text;
    EXPECT_NE(text.find(";ERROR;"), std::string::npos) << text;
    EXPECT_NE(text.find("\"say \"\"hi\"\"\"\n"), std::string::npos) << text;
}

TEST_F(LogTest, File_isPrivateAndNeverFollowsASymlink) {
    std::string target = dir_ + "/target";
    { std::ofstream(target) << "untouched"; }
    std::string link = dir_ + "/link.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    plog::init(plog::debug, link.c_str(), 0, 0);
    PLOGE << L"must not land in the target";
    EXPECT_EQ(read(target), "untouched");

    std::string name = dir_ + "/private.log";
    mode_t old = umask(0);
    plog::init(plog::debug, name.c_str(), 0, 0);
    PLOGE << L"x";
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, MaxSizeAndCount_rollOverToNumberedFiles) {
    std::string name = dir_ + "/roll.log";
    plog::init(plog::debug, name.c_str(), 200, 3);
    for (int i = 0; i < 20; ++i) PLOGD << L"record number " << i;
    EXPECT_TRUE(exists(name));
    EXPECT_TRUE(exists(dir_ + "/roll.1.log"));
    EXPECT_TRUE(exists(dir_ + "/roll.2.log"));
    EXPECT_FALSE(exists(dir_ + "/roll.3.log"));
    EXPECT_NE(read(name).find("record number 19"), std::string::npos);
}

}  // namespace
