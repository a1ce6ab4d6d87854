#include "tests/e2e/support/HostProcess.h"

#include <gtest/gtest.h>

HostProcess::HostProcess(const std::vector<std::string>& extraEnv)
    : ChildProcess(ORVEX_HOST_PATH, {}, extraEnv) {}

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv)
    : ChildProcess(program, args, extraEnv) {}

std::string HostProcess::request(const std::string& utf8Body, std::chrono::milliseconds timeout) {
    if (!send(utf8Body)) {
        ADD_FAILURE() << "could not send the request to the host";
        return "";
    }
    auto answer = readFrame(timeout);
    if (!answer) {
        ADD_FAILURE() << "no answer from the host within " << timeout.count() << " ms";
        return "";
    }
    return *answer;
}

void HostProcess::expectNoAnswer(const std::string& bytes) {
    ASSERT_TRUE(sendRaw(bytes));
    EXPECT_EQ(request(unknownRequest("sentinel")), unknownAnswer("sentinel"))
        << "the first answer after the unanswered bytes is not the sentinel's";
}

std::string unknownRequest(const std::string& id) {
    return R"({"contentId":")" + id + R"(","data":{"requestAction":"none"}})";
}

std::string unknownAnswer(const std::string& id) {
    return R"({"contentId":")" + id +
           R"(","data":{"description":"Unknow request action none","requestAction":"none","result":"error"}})";
}
