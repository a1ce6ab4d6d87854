// The frame protocol of the real host: lengths, cut input, end of the loop,
// text that gets no answer, and the bytes of the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/support/HostProcess.h"

namespace {

using namespace std::chrono_literals;

// One host gets every body, none of which may be answered, and then still
// answers a request and ends cleanly at the end of its input.
template <std::size_t n>
void expectNoAnswers_andTheLoopGoesOn(const std::string (&bodies)[n]) {
    HostProcess host;
    for (const auto& body : bodies) {
        SCOPED_TRACE(testing::PrintToString(body));
        host.expectNoAnswer(frame(body));
    }
    EXPECT_EQ(host.request(unknownRequest("after")), unknownAnswer("after"));
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, bodyOf300Bytes_isReadWhole_andAnswerLengthIsLittleEndian) {
    std::string prefix = R"({"contentId":"c1","data":{"pad":")";
    std::string suffix = R"(","requestAction":"none"}})";
    std::string body = prefix + std::string(300 - prefix.size() - suffix.size(), 'x') + suffix;
    ASSERT_EQ(body.size(), 300u);
    std::string expected =
        R"({"contentId":"c1","data":{"description":"Unknow request action none","pad":")" +
        std::string(300 - prefix.size() - suffix.size(), 'x') +
        R"(","requestAction":"none","result":"error"}})";
    ASSERT_GT(expected.size(), 255u);

    HostProcess host;
    ASSERT_TRUE(host.sendRaw(std::string("\x2C\x01\x00\x00", 4) + body));
    host.closeInput();
    std::string output = host.readAllOutput();
    EXPECT_EQ(output, lengthBytes(static_cast<uint32_t>(expected.size())) + expected);
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, commandLineArguments_areIgnored) {
    // Browsers pass the extension's origin and more; none of it may change the output.
    HostProcess host(ORVEX_HOST_PATH, {"chrome-extension://abcdef/", "--parent-window=0", "--help"},
                     {});
    EXPECT_EQ(host.request(unknownRequest("args")), unknownAnswer("args"));
    host.closeInput();
    EXPECT_EQ(host.readAllOutput(), "");
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, lengthCutAfterTwoBytes_givesNoAnswer_andExitsZero) {
    HostProcess host;
    ASSERT_TRUE(host.sendRaw(std::string("\x05\x01", 2)));
    host.closeInput();
    EXPECT_EQ(host.readAllOutput(), "");
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, cleanEndOfInput_exitsZero) {
    HostProcess host;
    EXPECT_EQ(host.request(unknownRequest("a")), unknownAnswer("a"));
    host.closeInput();
    EXPECT_EQ(host.readAllOutput(), "");
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, lengthZeroMidStream_endsTheProcess_laterFramesUnread) {
    HostProcess host;
    ASSERT_TRUE(host.sendRaw(frame(unknownRequest("first")) + lengthBytes(0) +
                             frame(unknownRequest("second"))));
    EXPECT_EQ(host.readFrame(), unknownAnswer("first"));
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(host.readAllOutput(1s), "");
}

TEST(HostFraming, textThatIsNotAnObject_getsNoFrame_andTheLoopGoesOn) {
    const std::string cases[] = {
        "42", "[]", R"("text")",    "null", "true",      // JSON, but no object at the root
        " ",  "{",  R"({"a":1} x)", "{}{}", "nonsense",  // not one complete JSON value
    };
    expectNoAnswers_andTheLoopGoesOn(cases);
}

TEST(HostFraming, readerGone_failedWritesAreIgnored_andTheHostExitsZeroAtEndOfInput) {
    HostProcess host;
    host.closeOutput();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.send(unknownRequest("unread")));
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, nulPaddingInsideTheBody_isParsedUpToTheFirstNul_andAnswered) {
    HostProcess host;
    EXPECT_EQ(host.request(unknownRequest("nul") + std::string(5, '\0') + "garbage"),
              unknownAnswer("nul"));
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, bodyCutByEndOfInput_completeJsonIsAnswered_thenExitZero) {
    std::string body = unknownRequest("cut");
    HostProcess host;
    // Announce ten bytes more than are sent: they read as NUL.
    ASSERT_TRUE(host.sendRaw(lengthBytes(static_cast<uint32_t>(body.size() + 10)) + body));
    host.closeInput();
    EXPECT_EQ(host.readFrame(), unknownAnswer("cut"));
    EXPECT_EQ(host.waitExit(), 0);
}

TEST(HostFraming, characterAboveBmp_isEchoedAsTheSameFourBytes) {
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
    HostProcess host;
    std::string answer = host.request(R"({"data":{"note":")" + grin + R"(","requestAction":"x"}})");
    EXPECT_EQ(answer, R"({"data":{"description":"Unknow request action x","note":")" + grin +
                          R"(","requestAction":"x","result":"error"}})");
}

TEST(HostFraming, escapedSurrogatePair_comesBackAsRawUtf8) {
    HostProcess host;
    std::string answer = host.request(R"({"data":{"note":"\ud83d\ude00","requestAction":"x"}})");
    EXPECT_EQ(answer, R"({"data":{"description":"Unknow request action x","note":")"
                      "\xF0\x9F\x98\x80"
                      R"(","requestAction":"x","result":"error"}})");
}

TEST(HostFraming, bodyThatIsNotUtf8_getsNoAnswer_andTheLoopGoesOn) {
    const std::string cases[] = {
        "{\"data\":{\"note\":\"\xFF\"}}",          // a byte never used in UTF-8
        "{\"data\":{\"note\":\"\xC3\"}}",          // a lead byte without its continuation
        "{\"data\":{\"note\":\"\xED\xA0\x80\"}}",  // an encoded surrogate
        "{\"data\":{\"note\":\"\xC0\xAF\"}}",      // an overlong form of '/'
    };
    expectNoAnswers_andTheLoopGoesOn(cases);
}

TEST(HostFraming, loneSurrogateEscape_isAnsweredWithReplacementCharacter) {
    HostProcess host;
    std::string answer = host.request(R"({"data":{"note":"a\ud800b","requestAction":"x"}})");
    EXPECT_EQ(answer, R"({"data":{"description":"Unknow request action x","note":"a)"
                      "\xEF\xBF\xBD"
                      R"(b","requestAction":"x","result":"error"}})");
}

TEST(HostFraming, controlCharacters_areEscapedInTheAnswer) {
    HostProcess host;
    // A raw tab is accepted inside a string; \u0001 and \u001f have no short escape.
    std::string answer =
        host.request("{\"data\":{\"note\":\"\\u0001\t\\u001f\\n\",\"requestAction\":\"x\"}}");
    EXPECT_EQ(
        answer,
        R"({"data":{"description":"Unknow request action x","note":"\u0001\t\u001F\n","requestAction":"x","result":"error"}})");
}

TEST(HostFraming, hugeLengthWithShortBody_allocatesNothing_answersNothing_exitsZero) {
    HostProcess host;
    ASSERT_TRUE(host.sendRaw(std::string("\xFF\xFF\xFF\xFF", 4) + unknownRequest("big")));
    host.closeInput();
    EXPECT_EQ(host.readAllOutput(), "");
    EXPECT_EQ(host.waitExit(), 0);
    // A buffer of the announced 4 GiB, zero-filled, would be resident.
    EXPECT_LT(host.maxRssKb(), 256 * 1024);
}

TEST(HostFraming, bodyAboveTheBound_isSkipped_andTheNextRequestIsAnswered) {
    const uint32_t length = 128u * 1024u * 1024u + 1u;
    HostProcess host;
    ASSERT_TRUE(host.sendRaw(lengthBytes(length)));
    const std::string chunk(1 << 20, ' ');
    for (uint32_t sent = 0; sent < length;) {
        uint32_t n = std::min<uint32_t>(length - sent, static_cast<uint32_t>(chunk.size()));
        ASSERT_TRUE(host.sendRaw(chunk.substr(0, n)));
        sent += n;
    }
    EXPECT_EQ(host.request(unknownRequest("next")), unknownAnswer("next"));
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_LT(host.maxRssKb(), 100 * 1024);
}

TEST(HostFraming, bodyOf64MiB_isAccepted) {
    // contentFile is never echoed, so the answer stays small.
    std::string prefix = R"({"contentId":"m","data":{"contentFile":")";
    std::string suffix = R"(","requestAction":"none"}})";
    std::string body = prefix;
    body.append(std::size_t{64} * 1024 * 1024 - prefix.size() - suffix.size(), 'A');
    body += suffix;
    HostProcess host;
    EXPECT_EQ(
        host.request(body),
        R"({"contentId":"m","data":{"description":"Unknow request action none","requestAction":"none","result":"error"}})");
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
