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
// it exits: no polling adds to its time. A command gets an empty input and its
// output is read and dropped.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

// Long enough for the largest row; a bound all the same.
constexpr std::chrono::minutes kLimit{30};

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
    std::vector<std::string> args;
    for (int i = 4; !host && i < argc; ++i) args.emplace_back(argv[i]);

    try {
        const auto start = std::chrono::steady_clock::now();
        test_support::ChildProcess child(argv[3], args, {});
        bool answered = true;
        if (host) {
            answered = child.send(argv[4]);
            child.closeInput();  // the end of input ends the host after its answer
            std::optional<std::string> answer;
            if (answered) answer = child.readFrame(kLimit);
            answered = answer.has_value();
            if (answered) std::fwrite(answer->data(), 1, answer->size(), stdout);
        } else {
            child.closeInput();
            child.readAllOutput(kLimit);
        }
        const int status = child.waitExit(kLimit);
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        if (std::FILE* out = std::fopen(stats.c_str(), "w")) {
            std::fprintf(out, "%lld %ld\n", static_cast<long long>(elapsed), child.maxRssKb());
            std::fclose(out);
        }
        if (!answered) {
            std::fprintf(stderr, "bench_sign_run: no answer from the host\n");
            return 1;
        }
        return status >= 0 && status < 128 ? status : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sign_run: %s\n", e.what());
        return 1;
    }
}
