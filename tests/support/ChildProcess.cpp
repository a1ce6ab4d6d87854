#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "tests/support/Frame.h"

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string variableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || variableName(x) == variableName(entry);
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

int exitOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts argv[0] with the pipe ends dup'ed onto its standard streams (-1 keeps
// the stream of this process). The child gets the signal dispositions a browser
// gives it, not the ignored SIGPIPE of this process. Returns the errno of a failure.
int spawn(pid_t* pid, std::vector<std::string> argv, const std::vector<std::string>& extraEnv,
          int in, int out, int err) {
    std::vector<std::string> env = mergedEnvironment(extraEnv);
    std::vector<char*> envp = pointers(env);
    std::vector<char*> argp = pointers(argv);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    int rc = posix_spawnp(pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

// How long a write may make no progress before the child counts as stuck.
constexpr std::chrono::seconds kWriteStall{60};

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
    // A child that exits early must show up as a failed write, not kill the test.
    signal(SIGPIPE, SIG_IGN);

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        const int error = errno;
        close(toChild[0]);
        close(toChild[1]);
        throw std::runtime_error("pipe: " + std::string(std::strerror(error)));
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = spawn(&pid_, argv, extraEnv, toChild[0], fromChild[1], -1);
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    in_ = toChild[1];
    out_ = fromChild[0];
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (pid_ > 0 && !status_) waitExit(std::chrono::seconds(20));
    if (out_ >= 0) close(out_);
}

bool ChildProcess::send(const std::string& body) { return sendRaw(frame(body)); }

bool ChildProcess::sendRaw(const std::string& bytes) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    auto stallDeadline = Clock::now() + kWriteStall;
    while (done < bytes.size()) {
        pollfd fds[2] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}};
        nfds_t count = (out_ >= 0 && !outputEnded_) ? 2 : 1;
        int ready = poll(fds, count, remainingMs(stallDeadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            std::cerr << "the child took no input for " << kWriteStall.count() << " s\n";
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

bool ChildProcess::fill(Clock::time_point deadline) {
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

std::optional<std::string> ChildProcess::readFrame(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto body = takeFrame(buffer_)) return body;
        if (!fill(deadline)) return std::nullopt;
    }
}

bool ChildProcess::noFrameWithin(std::chrono::milliseconds timeout) {
    if (!buffer_.empty()) return false;
    fill(Clock::now() + timeout);
    return buffer_.empty();
}

std::string ChildProcess::readAllOutput(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
}

void ChildProcess::closeInput() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

void ChildProcess::closeOutput() {
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    outputEnded_ = true;
}

void ChildProcess::kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    auto deadline = Clock::now() + timeout;
    // A pidfd turns readable when the child exits, so the wait ends at the exit
    // (benchmarks time it) instead of at the next tick of a polling loop.
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) {
            if (exited >= 0) close(exited);
            return -1;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            if (exited >= 0) close(exited);
            status_ = -1;
            return -1;
        }
        // Drain the output meanwhile, so a child blocked on a full pipe can still finish.
        const bool reading = out_ >= 0 && !outputEnded_;
        pollfd fds[2] = {{exited, POLLIN, 0}, {out_, POLLIN, 0}};
        if (exited < 0) {
            if (reading)
                fill(Clock::now() + std::chrono::milliseconds(10));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (poll(fds, reading ? 2 : 1, remainingMs(deadline)) > 0 && reading &&
            (fds[1].revents & (POLLIN | POLLHUP)) != 0)
            fill(Clock::now());
    }
    if (exited >= 0) close(exited);
    maxRssKb_ = usage.ru_maxrss;
    status_ = exitOf(status);
    return *status_;
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
    ProgramResult result;
    signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        result.problem = "pipe: " + std::string(std::strerror(errno));
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        return result;
    }
    pid_t pid = -1;
    const int rc = spawn(&pid, argv, env, in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        result.problem = "cannot start " + argv[0] + ": " + std::strerror(rc);
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return result;
    }

    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = out[0], errFd = err[0];
    const auto deadline = Clock::now() + timeout;
    bool timedOut = false;
    while (outFd >= 0 || errFd >= 0) {
        const int left = remainingMs(deadline);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (poll(fds, n, left) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == outFd ? result.out : result.err)
                    .append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0) close(fd);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timedOut) {
        result.problem =
            argv[0] + " did not finish within " + std::to_string(timeout.count()) + " ms";
        result.status = -1;
    } else {
        result.status = exitOf(status);
    }
    return result;
}

pid_t startChild(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int waitChild(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return exitOf(status);
        if (r < 0) return -1;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    pid_t pid = startChild(body);
    if (pid < 0) return -1;
    return waitChild(pid, timeout);
}

}  // namespace test_support
