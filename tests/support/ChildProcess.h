// Child processes for tests, benchmarks and fuzz drivers: every wait has a
// deadline, and an exit reads as one number (the exit status, 128 + signal
// when a signal ended it, -1 when it could not run or was killed at the deadline).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A program on pipes: the test writes its standard input and reads its standard
// output; standard error is inherited, so sanitizer reports of the child reach
// the test's output. Problems (a child that takes no input, a failed start) are
// reported on standard error and through the return values.
class ChildProcess {
public:
    // Starts the program (looked up in PATH unless it has a slash) with the
    // arguments. Each "NAME=value" is added to the environment, replacing a
    // variable of the same name. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv);
    // Closes stdin, waits, kills after a timeout.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One native messaging frame of the body.
    bool send(const std::string& body);
    // Bytes as they are. While the child does not take them, its output is
    // drained into a buffer, so a large answer never deadlocks the two sides.
    bool sendRaw(const std::string& bytes);
    // One frame's body; nullopt on timeout or end of output.
    std::optional<std::string> readFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True when no byte of output arrives in that time (end of output included).
    bool noFrameWithin(std::chrono::milliseconds timeout);
    // Every byte of output until the child closes it or the timeout passes.
    std::string readAllOutput(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void closeInput();
    // Stops reading the child's output: its writes then fail.
    void closeOutput();
    // The exit as described above; kills the child when the timeout passes.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void kill();
    pid_t pid() const { return pid_; }
    // Peak resident set size of the exited child in KiB; -1 before waitExit succeeded.
    long maxRssKb() const { return maxRssKb_; }

private:
    // Reads what is available into buffer_ within the deadline; false at end of
    // output or when the deadline passed without a byte.
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;   // the child's standard input
    int out_ = -1;  // the child's standard output
    bool outputEnded_ = false;
    std::string buffer_;
    std::optional<int> status_;
    long maxRssKb_ = -1;
};

struct ProgramResult {
    int status = -1;  // the exit as described above
    std::string out;
    std::string err;
    std::string problem;  // why it could not run or did not finish; "" when it exited
};

// Runs argv[0] (looked up in PATH) with the input on its standard input and
// collects both outputs. Each "NAME=value" of env is added to the environment.
// Killed after the timeout.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Forks; the child runs body and exits with its result (no GoogleTest
// reporting in the child: it answers through its exit status). -1 when fork fails.
pid_t startChild(const std::function<int()>& body);
// Waits for pid at most timeout and kills it when the time is up.
int waitChild(pid_t pid, std::chrono::milliseconds timeout);
// Runs body in a forked child, so it can hold a cross-process lock, change its
// environment or die, with the wait bounded.
int runInChild(const std::function<int()>& body,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace test_support
