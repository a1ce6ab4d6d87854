// orvex-nm-client: starts a native messaging host, sends it each request as a
// frame and prints each answer on its own line.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "io/Fd.h"
#include "io/Frame.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "Usage: orvex-nm-client [--host PATH] [--timeout SECONDS] [REQUEST...]\n"
    "\n"
    "Starts the native messaging host, sends each REQUEST (JSON text) to it as a\n"
    "frame and prints each answer on its own line. Without REQUEST arguments the\n"
    "requests are read from standard input, one per line (blank lines skipped).\n"
    "\n"
    "  --host PATH        the host to start (default: orvex-data-signed next to\n"
    "                     this program, else the one found on PATH)\n"
    "  --timeout SECONDS  how long to wait for each answer (default 60)\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 when every request was answered and the host exited with 0;\n"
    "1 when an answer did not come in time or the host failed; 2 on a usage error.\n";

struct Host {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

std::string defaultHost() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir.erase(dir.rfind('/') + 1);
        std::string sibling = dir + "orvex-data-signed";
        if (access(sibling.c_str(), X_OK) == 0) return sibling;
    }
    return "orvex-data-signed";
}

// SIGCHLD, blocked in this program from before the host starts, so that the
// host's exit stays pending until finishHost waits for it, however early it comes.
sigset_t childExitSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

// Starts the host with its standard input and output on pipes and the given
// signal mask.
bool startHost(const std::string& path, const sigset_t& hostMask, Host& host) {
    int toHost[2];
    int fromHost[2];
    if (pipe2(toHost, O_CLOEXEC) != 0 || pipe2(fromHost, O_CLOEXEC) != 0) {
        std::cerr << "orvex-nm-client: pipe: " << std::strerror(errno) << "\n";
        return false;
    }
    // The program gets the default signal dispositions a browser gives it, not
    // the ignored SIGPIPE of this process, and the signal mask this process was
    // started with, without the SIGCHLD it blocks for finishHost.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &hostMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toHost[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromHost[1], STDOUT_FILENO);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    // A bare name is looked up on PATH; a name with a slash is taken as it is.
    int rc = posix_spawnp(&host.pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(toHost[0]);
    close(fromHost[1]);
    if (rc != 0) {
        std::cerr << "orvex-nm-client: cannot start " << path << ": " << std::strerror(rc) << "\n";
        close(toHost[1]);
        close(fromHost[0]);
        return false;
    }
    host.in = toHost[1];
    host.out = fromHost[0];
    return true;
}

// Reads exactly n bytes before the deadline.
bool readExactly(int fd, std::string& into, std::size_t n, Clock::time_point deadline) {
    into.clear();
    while (into.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        std::size_t want = std::min(sizeof chunk, n - into.size());
        ssize_t got = read(fd, chunk, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

bool exchange(const Host& host, const std::string& request, int timeoutSeconds) {
    const FrameHeader header = encodeFrameLength(static_cast<std::uint32_t>(request.size()));
    std::string frame(header.begin(), header.end());
    frame += request;
    if (!writeAll(host.in, frame)) {
        std::cerr << "orvex-nm-client: the host does not take the request\n";
        return false;
    }
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    std::string headerBytes;
    if (!readExactly(host.out, headerBytes, FRAME_HEADER_SIZE, deadline)) {
        std::cerr << "orvex-nm-client: no answer within " << timeoutSeconds << " s\n";
        return false;
    }
    FrameHeader answerHeader{};
    std::memcpy(answerHeader.data(), headerBytes.data(), answerHeader.size());
    std::string body;
    if (!readExactly(host.out, body, decodeFrameLength(answerHeader), deadline)) {
        std::cerr << "orvex-nm-client: answer cut short\n";
        return false;
    }
    std::cout << body << "\n" << std::flush;
    return true;
}

// The host's exit status; -1 when it had to be killed or a signal ended it.
int finishHost(Host& host, int timeoutSeconds) {
    if (host.in >= 0) close(host.in);
    host.in = -1;
    const sigset_t childExit = childExitSignal();
    auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(host.pid, &status, WNOHANG);
        if (done == host.pid) break;
        if (done < 0 && errno != EINTR) return -1;
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            kill(host.pid, SIGKILL);
            waitpid(host.pid, &status, 0);
            return -1;
        }
        // Sleeps until the host changes state or the time is up.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(seconds.count());
        wait.tv_nsec = static_cast<long>(nanoseconds.count());
        (void)sigtimedwait(&childExit, nullptr, &wait);
    }
    if (host.out >= 0) close(host.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string hostPath;
    int timeoutSeconds = 60;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--host" || arg == "--timeout") {
            if (i + 1 >= argc) {
                std::cerr << "orvex-nm-client: " << arg << " needs a value\n" << kUsage;
                return 2;
            }
            std::string value = argv[++i];
            if (arg == "--host") {
                hostPath = value;
            } else {
                char* end = nullptr;
                long seconds = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400) {
                    std::cerr << "orvex-nm-client: bad --timeout " << value << "\n";
                    return 2;
                }
                timeoutSeconds = static_cast<int>(seconds);
            }
            continue;
        }
        if (arg.rfind("--", 0) == 0) {
            std::cerr << "orvex-nm-client: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
        requests.push_back(arg);
    }
    bool fromStdin = requests.empty();
    if (hostPath.empty()) hostPath = defaultHost();

    // A host that dies must show up as a failed write, not end this program.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t childExit = childExitSignal();
    sigset_t givenMask;
    sigprocmask(SIG_BLOCK, &childExit, &givenMask);
    Host host;
    if (!startHost(hostPath, givenMask, host)) return 1;

    bool ok = true;
    if (fromStdin) {
        std::string line;
        while (ok && std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            ok = exchange(host, line, timeoutSeconds);
        }
    } else {
        for (const auto& request : requests) {
            if (!(ok = exchange(host, request, timeoutSeconds))) break;
        }
    }
    int status = finishHost(host, timeoutSeconds);
    if (status != 0) {
        std::cerr << "orvex-nm-client: the host exited with status " << status << "\n";
        return 1;
    }
    return ok ? 0 : 1;
}
