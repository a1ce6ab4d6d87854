// The real host binary, started over pipes, for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The real host over pipes. Every read has a timeout, so a host that hangs or
// stays silent fails the test instead of blocking it. Standard error is
// inherited, so sanitizer reports of the host reach the test's output.
class HostProcess {
public:
    // Starts the host found through CMake. Each "NAME=value" is added to the
    // environment, replacing a variable of the same name.
    explicit HostProcess(std::vector<std::string> extraEnv = {});
    // Starts another program (the same pipes and environment rules), for tests
    // of a tool that speaks the same frames.
    HostProcess(const std::string& program, std::vector<std::string> args,
                std::vector<std::string> extraEnv);
    // Closes stdin, waits, kills after a timeout.
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // One frame: 4-byte LE length + body.
    bool send(const std::string& utf8Body);
    // Bytes as they are. While the host does not take them, its output is
    // drained into a buffer, so a large answer never deadlocks the two sides.
    bool sendRaw(const std::string& bytes);
    // One answer body; nullopt on timeout or end of output.
    std::optional<std::string> readFrame(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // send + readFrame; ADD_FAILURE and "" when no answer.
    std::string request(const std::string& utf8Body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // True when no byte of output arrives in that time (end of output included).
    bool noFrameWithin(std::chrono::milliseconds timeout);
    // Every byte of output until the host closes it or the timeout passes.
    std::string readAllOutput(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void closeInput();
    // Stops reading the host's output: its writes then fail.
    void closeOutput();
    // Exit status; 128 + signal when a signal ended it; -1 (after kill) on timeout.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    pid_t pid() const { return pid_; }
    // Peak resident set size of the exited host in KiB; -1 before waitExit succeeded.
    long maxRssKb() const { return maxRssKb_; }

private:
    void start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv);
    // Reads what is available into buffer_ within the deadline; false at end of
    // output or when the deadline passed without a byte.
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1;   // the host's standard input
    int out_ = -1;  // the host's standard output
    bool outputEnded_ = false;
    std::string buffer_;
    std::optional<int> status_;
    long maxRssKb_ = -1;
};

// One native messaging frame: 4-byte little-endian length, then the body.
std::string frame(const std::string& body);

// Four bytes of a length, least significant first.
std::string lengthBytes(uint32_t length);
