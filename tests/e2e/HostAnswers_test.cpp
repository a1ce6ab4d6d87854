// What the page gets back: the echo of its own members, the members the host
// adds over them, their order and the serializer's form, with exact texts.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/HostProcess.h"

namespace {

struct AnswerCase {
    const char* what;
    std::string request;
    std::string answer;
};

class HostAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(HostAnswers, answerIsExactly) {
    HostProcess host;
    EXPECT_EQ(host.request(GetParam().request), GetParam().answer);
    host.closeInput();
    EXPECT_EQ(host.waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostAnswers,
    testing::Values(
        AnswerCase{
            "closeWithoutHandle_ordersMembersByName",
            R"({"contentId":"c1","data":{"requestAction":"closeCryptoProvider"}})",
            R"({"contentId":"c1","data":{"description":"Bad parameter handleProvider in action closeCryptoProvider","requestAction":"closeCryptoProvider","result":"error"}})"},
        AnswerCase{
            "noData_onlyTheAddedMembers", R"({"contentId":"c2"})",
            R"({"contentId":"c2","data":{"description":"Unknow request action ","result":"error"}})"},
        AnswerCase{
            "contentFileDropped_passwordAndOthersEchoed",
            R"({"data":{"requestAction":"x","contentFile":"QUJD","password":"1234","requestId":"r7","downloadId":3,"workingDirectory":"/w"}})",
            R"({"data":{"description":"Unknow request action x","downloadId":3,"password":"1234","requestAction":"x","requestId":"r7","result":"error","workingDirectory":"\/w"}})"},
        AnswerCase{
            "addedMembersReplaceEchoed_othersKeepTheRequestValue",
            R"({"data":{"requestAction":"x","result":"mine","description":"mine","signature":"s","certificate":"c","containers":"k","handleProvider":7}})",
            R"({"data":{"certificate":"c","containers":"k","description":"Unknow request action x","handleProvider":7,"requestAction":"x","result":"error","signature":"s"}})"},
        AnswerCase{
            "echoInTheSerializersForm",
            R"({"data":{"requestAction":"x","n":1.50,"path":"a/b","t":TRUE,"z":null,"list":[1,{"b":2,"a":1}]}})",
            R"({"data":{"description":"Unknow request action x","list":[1,{"a":1,"b":2}],"n":1.5,"path":"a\/b","requestAction":"x","result":"error","t":true,"z":null}})"},
        AnswerCase{
            "nonStringContentId_andOtherRootMembers_leftOut",
            R"({"contentId":5,"extra":"e","data":{"requestAction":"x"}})",
            R"({"data":{"description":"Unknow request action x","requestAction":"x","result":"error"}})"},
        AnswerCase{
            "emptyContentId_leftOut", R"({"contentId":"","data":{"requestAction":"x"}})",
            R"({"data":{"description":"Unknow request action x","requestAction":"x","result":"error"}})"},
        AnswerCase{
            "keysSortByCodeUnit_upperCaseFirst_emptyKeyKept",
            R"({"data":{"b":1,"B":2,"a":3,"":4,"requestAction":"x"}})",
            R"({"data":{"":4,"B":2,"a":3,"b":1,"description":"Unknow request action x","requestAction":"x","result":"error"}})"},
        AnswerCase{"nonAsciiKeptRaw",
                   "{\"data\":{\"note\":\"\xD0\x9F\xD1\x80\xD0\xB8\",\"requestAction\":\"x\"}}",
                   "{\"data\":{\"description\":\"Unknow request action "
                   "x\",\"note\":\"\xD0\x9F\xD1\x80\xD0\xB8\",\"requestAction\":\"x\",\"result\":"
                   "\"error\"}}"},
        AnswerCase{
            "lastDuplicateKeyWins",
            R"({"contentId":"a","contentId":"b","data":{"requestAction":"x"}})",
            R"({"contentId":"b","data":{"description":"Unknow request action x","requestAction":"x","result":"error"}})"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.what); });

TEST(HostAnswersSession, requestsAreAnsweredInOrder_oneAnswerEach) {
    HostProcess host;
    std::string all;
    for (int i = 0; i < 20; ++i)
        all +=
            frame(R"({"contentId":"id)" + std::to_string(i) + R"(","data":{"requestAction":"x"}})");
    ASSERT_TRUE(host.sendRaw(all));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(
            host.readFrame(),
            R"({"contentId":"id)" + std::to_string(i) +
                R"(","data":{"description":"Unknow request action x","requestAction":"x","result":"error"}})");
    }
    host.closeInput();
    EXPECT_EQ(host.readAllOutput(), "");
    EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
