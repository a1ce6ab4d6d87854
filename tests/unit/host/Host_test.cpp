#include "host/Host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/Log.h"
#include "tests/support/Files.h"

namespace {

// A read-write stream holding the given bytes, positioned at the start.
std::FILE* streamOf(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

std::string contents(std::FILE* f) {
    std::rewind(f);
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    return out;
}

std::string frame(const std::string& body) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xFF));
    return out + body;
}

TEST(ReadSize, fourBytesLeastSignificantFirst_missingBytesCountAsZero) {
    struct {
        std::string bytes;
        std::uint32_t size;
    } cases[] = {
        {std::string("\x2C\x01\x00\x00", 4), 300},
        {std::string("\xFF\xFF\xFF\xFF", 4), 0xFFFFFFFFu},
        {std::string("\x01\x02\x03\x04", 4), 0x04030201u},
        {std::string("\x05\x01", 2), 261},
        {std::string("\x07", 1), 7},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::FILE* in = streamOf(c.bytes);
        EXPECT_EQ(readSize(in), c.size);
        EXPECT_EQ(readSize(in), 0u);  // the end of input
        std::fclose(in);
    }
}

TEST(ReadMessage, bodyCutShort_keepsItsLength_withZeros) {
    std::FILE* in = streamOf("{}");
    auto message = readMessage(5, in);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, std::wstring(L"{}\0\0\0", 5));
    std::fclose(in);
}

TEST(ReadMessage, utf8IsConvertedToUtf16CodeUnits) {
    std::FILE* in = streamOf("\"\xC3\xA9\xF0\x9F\x98\x80\"");
    auto message = readMessage(8, in);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, std::wstring(L"\"\u00E9") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"\"");
    std::fclose(in);
}

TEST(ReadMessage, bodyThatIsNotUtf8_isConsumedAndRefused) {
    std::FILE* in = streamOf("\"\xFF\"" + frame("{}"));
    EXPECT_FALSE(readMessage(3, in));
    // The next frame is read from where the refused body ended.
    EXPECT_EQ(readSize(in), 2u);
    std::fclose(in);
}

TEST(ReadMessage, lengthAboveTheBound_isRefusedWithoutWaitingForMore) {
    std::FILE* in = streamOf("short body");
    EXPECT_FALSE(readMessage(MAX_MESSAGE_SIZE + 1, in));
    EXPECT_EQ(std::ftell(in), 10);
    EXPECT_FALSE(readMessage(0xFFFFFFFFu, in));
    std::fclose(in);
}

TEST(WriteMessage, oneFrame_orNothingForAnEmptyAnswer) {
    struct {
        std::wstring answer;
        std::string bytes;
    } cases[] = {
        {L"", ""},
        {L"{}", std::string("\x02\x00\x00\x00{}", 6)},
        {L"\u00E9", std::string("\x02\x00\x00\x00\xC3\xA9", 6)},
        {std::wstring(1, wchar_t(0xD800)), std::string("\x03\x00\x00\x00\xEF\xBF\xBD", 7)},
        {std::wstring(300, L'x'), std::string("\x2C\x01\x00\x00", 4) + std::string(300, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        std::FILE* out = std::tmpfile();
        writeMessage(c.answer, out);
        EXPECT_EQ(contents(out), c.bytes);
        std::fclose(out);
    }
}

class MessageLoopLog : public testing::Test {
protected:
    void SetUp() override {
        logPath_ = dir_ + "/host.log";
        plog::init(plog::debug, logPath_.c_str());
    }
    void TearDown() override { plog::init(plog::none, (dir_ + "/unused.log").c_str()); }
    std::string log() const { return test_support::readFile(logPath_); }
    test_support::TempDir tmp_{"orvex-host-log"};
    const std::string dir_ = tmp_.path();
    std::string logPath_;
};

TEST_F(MessageLoopLog, pinNeverReachesTheLog_butTheRequestAndAnswerDo) {
    std::FILE* in =
        streamOf(frame(R"({"data":{"requestAction":"x","password":"S3cr3tPin"}})") +
                 frame(R"({"data":{"password":"S3cr3tPin")") +  // not JSON, still logged masked
                 frame(R"({"data":{"requestAction":"x","pass\u0077ord":"S3cr3tPin"}})"));
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(runMessageLoop(in, out), 0);
    std::string text = log();
    EXPECT_EQ(text.find("S3cr3tPin"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(Read message: {"data":{"requestAction":"x","password":"***"}})"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            R"(Send to browser: {"data":{"description":"Unknow request action x","password":"***",)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("JSON failed to parse"), std::string::npos);
    EXPECT_NE(text.find("Read message size: 0. Exit."), std::string::npos);
    // The answers still carry the PIN the page sent: only the log is masked.
    EXPECT_NE(contents(out).find("S3cr3tPin"), std::string::npos);
    std::fclose(in);
    std::fclose(out);
}

TEST_F(MessageLoopLog, documentContentNeverReachesTheLog_onlyItsLength) {
    const std::string content = "RG9jdW1lbnRDb250ZW50MTIzNDU2Nzg5";  // 32 characters
    std::FILE* in =
        streamOf(frame(R"({"data":{"requestAction":"x","contentFile":")" + content + R"("}})"));
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(runMessageLoop(in, out), 0);
    std::string text = log();
    EXPECT_EQ(text.find(content.substr(0, 12)), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            R"(Read message: {"data":{"requestAction":"x","contentFile":"*** 32 characters"}})"),
        std::string::npos)
        << text;
    std::fclose(in);
    std::fclose(out);
}

TEST_F(MessageLoopLog, refusedBodies_areLogged_andGetNoAnswer) {
    std::FILE* in = streamOf(frame("\"\xFF\"") + frame("[1]") + frame(R"({"data":{}})"));
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(runMessageLoop(in, out), 0);
    std::string text = log();
    EXPECT_NE(text.find("not valid UTF-8"), std::string::npos) << text;
    EXPECT_NE(text.find("The root element is not an object"), std::string::npos) << text;
    EXPECT_EQ(contents(out),
              frame(R"({"data":{"description":"Unknow request action ","result":"error"}})"));
    std::fclose(in);
    std::fclose(out);
}

}  // namespace
