// The real host binary, started over pipes, for end-to-end tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Frame.h"

using test_support::frame;
using test_support::lengthBytes;

// The real host over pipes. Every read has a timeout, so a host that hangs or
// stays silent fails the test instead of blocking it.
class HostProcess : public test_support::ChildProcess {
public:
    // Starts the host found through CMake. Each "NAME=value" is added to the
    // environment, replacing a variable of the same name.
    explicit HostProcess(const std::vector<std::string>& extraEnv = {});
    // Starts another program (the same pipes and environment rules), for tests
    // of a tool that speaks the same frames.
    HostProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv);

    // send + readFrame; ADD_FAILURE and "" when no answer.
    std::string request(const std::string& utf8Body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends bytes that must get no answer, then a sentinel request: the first
    // answer read must be the sentinel's. The host answers in order, so this
    // proves the silence without waiting for a fixed time.
    void expectNoAnswer(const std::string& bytes);
};

// A request the host answers without touching a provider, and its answer.
std::string unknownRequest(const std::string& id);
std::string unknownAnswer(const std::string& id);
