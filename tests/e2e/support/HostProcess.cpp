#include "tests/e2e/support/HostProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string variableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// How long a write may make no progress before the host counts as stuck.
constexpr std::chrono::seconds kWriteStall{60};

}  // namespace

std::string lengthBytes(uint32_t length) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return bytes;
}

std::string frame(const std::string& body) {
    return lengthBytes(static_cast<uint32_t>(body.size())) + body;
}

HostProcess::HostProcess(std::vector<std::string> extraEnv) {
    start(ORVEX_HOST_PATH, {}, extraEnv);
}

HostProcess::HostProcess(const std::string& program, std::vector<std::string> args,
                         std::vector<std::string> extraEnv) {
    start(program, args, extraEnv);
}

void HostProcess::start(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& extraEnv) {
    // A host that exits early must show up as a failed write, not kill the test.
    signal(SIGPIPE, SIG_IGN);

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extraEnv)
            if (variableName(extra) == variableName(entry)) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The program gets the signal dispositions a browser gives it, not the
    // ignored SIGPIPE of this process.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(rc);
        pid_ = -1;
        close(toChild[1]);
        close(fromChild[0]);
        return;
    }
    in_ = toChild[1];
    out_ = fromChild[0];
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
}

HostProcess::~HostProcess() {
    closeInput();
    if (pid_ > 0 && !status_) waitExit(std::chrono::seconds(20));
    if (out_ >= 0) close(out_);
}

bool HostProcess::send(const std::string& utf8Body) { return sendRaw(frame(utf8Body)); }

bool HostProcess::sendRaw(const std::string& bytes) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    auto stallDeadline = Clock::now() + kWriteStall;
    while (done < bytes.size()) {
        pollfd fds[2] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}};
        nfds_t count = (out_ >= 0 && !outputEnded_) ? 2 : 1;
        int ready = poll(fds, count, remainingMs(stallDeadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ADD_FAILURE() << "the host took no input for " << kWriteStall.count() << " s";
            return false;
        }
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char chunk[65536];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n > 0)
                buffer_.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0)
                outputEnded_ = true;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) return false;
        if (fds[0].revents & POLLOUT) {
            ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                stallDeadline = Clock::now() + kWriteStall;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
        }
    }
    return true;
}

bool HostProcess::fill(Clock::time_point deadline) {
    if (out_ < 0 || outputEnded_) return false;
    for (;;) {
        pollfd fd{out_, POLLIN, 0};
        int ready = poll(&fd, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) {
            outputEnded_ = true;
            return false;
        }
        if (errno != EAGAIN && errno != EINTR) {
            outputEnded_ = true;
            return false;
        }
    }
}

std::optional<std::string> HostProcess::readFrame(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (buffer_.size() < 4)
        if (!fill(deadline)) return std::nullopt;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<uint32_t>(static_cast<unsigned char>(buffer_[i])) << (8 * i);
    while (buffer_.size() < 4 + static_cast<std::size_t>(length))
        if (!fill(deadline)) return std::nullopt;
    std::string body = buffer_.substr(4, length);
    buffer_.erase(0, 4 + static_cast<std::size_t>(length));
    return body;
}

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

bool HostProcess::noFrameWithin(std::chrono::milliseconds timeout) {
    if (!buffer_.empty()) return false;
    fill(Clock::now() + timeout);
    return buffer_.empty();
}

std::string HostProcess::readAllOutput(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
}

void HostProcess::closeInput() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void HostProcess::closeOutput() {
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    outputEnded_ = true;
}

int HostProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    auto deadline = Clock::now() + timeout;
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status_ = -1;
            return -1;
        }
        // Drain the output so a host blocked on a full pipe can still finish.
        if (out_ >= 0 && !outputEnded_)
            fill(Clock::now() + std::chrono::milliseconds(10));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    maxRssKb_ = usage.ru_maxrss;
    if (WIFEXITED(status))
        status_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        status_ = 128 + WTERMSIG(status);
    else
        status_ = -1;
    return *status_;
}
