// Runs one command of the signing benchmark and measures it the same way for
// the host and for openssl: the wall time from before fork until the child has
// been reaped, and the child's peak resident set size.
//
//   bench_sign_run STATS -- COMMAND [ARG...]          run a command, output discarded
//   bench_sign_run STATS --host PATH REQUEST_JSON     one request frame to the host;
//                                                     the answer body goes to stdout
//
// STATS is a file that receives "<elapsed microseconds> <peak RSS KiB>". The
// host gets its request and then the end of its input, and is reaped as soon as
// it exits: no polling adds to its time.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_sign_run STATS -- COMMAND [ARG...]\n"
                 "       bench_sign_run STATS --host PATH REQUEST_JSON\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string stats = argv[1];
    const bool host = std::strcmp(argv[2], "--host") == 0;
    if (!host && std::strcmp(argv[2], "--") != 0) return usage();
    if (host && argc != 5) return usage();
    std::vector<char*> command;
    if (host) {
        command = {argv[3], nullptr};
    } else {
        for (int i = 3; i < argc; ++i) command.push_back(argv[i]);
        command.push_back(nullptr);
    }

    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (host && (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)) {
        std::perror("pipe");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        if (host) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
        } else {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
        }
        execvp(command[0], command.data());
        std::perror(command[0]);
        _exit(127);
    }

    bool answered = true;
    if (host) {
        close(toChild[0]);
        close(fromChild[1]);
        const std::string body = argv[4];
        const auto length = static_cast<std::uint32_t>(body.size());
        const char header[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                                static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
        answered =
            writeAll(toChild[1], header, 4) && writeAll(toChild[1], body.data(), body.size());
        close(toChild[1]);  // the end of input ends the host after its answer
        unsigned char size[4];
        std::string answer;
        if (answered && readAll(fromChild[0], reinterpret_cast<char*>(size), 4)) {
            answer.resize(size[0] | size[1] << 8 | size[2] << 16 |
                          static_cast<std::uint32_t>(size[3]) << 24);
            answered = readAll(fromChild[0], answer.data(), answer.size());
        } else {
            answered = false;
        }
        close(fromChild[0]);
        if (answered) std::fwrite(answer.data(), 1, answer.size(), stdout);
    }

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (std::FILE* out = std::fopen(stats.c_str(), "w")) {
        std::fprintf(out, "%lld %ld\n", static_cast<long long>(elapsed), usage.ru_maxrss);
        std::fclose(out);
    }
    if (!answered) {
        std::fprintf(stderr, "bench_sign_run: no answer from the host\n");
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
