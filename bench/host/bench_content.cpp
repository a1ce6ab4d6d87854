// The road a web page takes: one frame whose contentFile carries the document as
// Base64, signed raw by the real host (start, the frame, the answer, the exit),
// against the same work on the command line (base64 -d, then openssl dgst -sign
// with the same key), interleaved round by round so both see the same machine.
//
//   bench_content [--host PATH] [--csp PATH] [--content-mib 48] [--runs 5] [--type 80]
//                 [--driver both|whole|chunks] [--chunk-kib 64] [--idle-ms 0] [--smaps]
//
// The host and the provider tool default to those of the build.
//
// Two drivers put the frame into the host's pipe: "whole" is one write(2) of
// the whole frame, which the kernel feeds to the reader as it drains the pipe;
// "chunks" writes 64 KiB at a time, as a browser's pipe writer does. The reader
// sees different read sizes and wake-ups from the two, and a host whose cost
// hides in its page faults shows it in one and not the other.
//
// For each driver and side: wall time, CPU time (user + system of the child and
// of what it waited for, from wait4), peak RSS, minor page faults, median and
// minimum; the ratios host / anchor. The "loop" row times the same frame with an
// action the host does not know: read, converted, parsed and answered, nothing
// staged or signed, the loop's own share of the road.
//
// "thp" and "fallback" are the system's thp_fault_alloc and thp_fault_fallback
// counted over the host's run: huge pages granted to, or refused to, a fault in
// a region that asked for them. They are machine-wide, so another process that
// asks for huge pages at the same time shows up in them too. --smaps samples the
// host's AnonHugePages from /proc/PID/smaps_rollup while it runs (the peak is
// printed); the sampling reads the host's page tables, so it is off by default.
//
// --idle-ms leaves the machine alone that long before each timed process, as a
// user's clicks are apart. A process started straight after another one exited
// gets that one's freed memory as it was; after a pause a virtual machine that
// reports free memory to its hypervisor may have handed it back, and touching
// it again costs more (much more for huge pages on some hypervisors).
//
// The default is a 48 MiB document, 64 MiB of Base64, in a frame of just over
// 64 MiB. The host's signature of each driver's first round is verified with
// openssl.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Frame.h"

extern char** environ;

namespace {

using test_support::readFile;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_content: %s\n", why.c_str());
    std::exit(1);
}

void run(const std::string& command) {
    const test_support::ProgramResult result =
        test_support::runProgram({"/bin/sh", "-c", command}, "", {}, std::chrono::minutes(30));
    std::fputs(result.err.c_str(), stderr);
    if (result.status != 0) die("failed: " + command);
}

// What one process cost, from its start to its reaping.
struct Sample {
    double wallMs = 0;
    double userMs = 0;
    double sysMs = 0;
    long rssKb = 0;
    long minorFaults = 0;
    long hugeKb = -1;  // peak AnonHugePages; -1 when not sampled
    long thpAlloc = 0;
    long thpFallback = 0;
    double cpuMs() const { return userMs + sysMs; }
};

double ms(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// One line of /proc/vmstat, 0 when the kernel does not have it.
long vmstat(const std::string& name) {
    std::ifstream in("/proc/vmstat");
    std::string key;
    long value = 0;
    while (in >> key >> value)
        if (key == name) return value;
    return 0;
}

// The kB of one field of /proc/PID/smaps_rollup; -1 once the process is gone.
long smapsKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return -1;
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
            line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Children are started by a launcher forked before this process holds the
// document and the frames: a child's peak RSS as wait4 reports it is never
// below what its parent's was when the child was made, so children of this
// process would all show its hundreds of MiB.
class Launcher {
public:
    // What the launcher reports of one child.
    struct Exit {
        double wallMs;
        int status;
        rusage usage;
    };

    Launcher() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            die(std::string("socketpair: ") + std::strerror(errno));
        pid_ = fork();
        if (pid_ < 0) die(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            close(pair[0]);
            serve(pair[1]);
        }
        close(pair[1]);
        socket_ = pair[0];
    }
    ~Launcher() {
        close(socket_);
        waitpid(pid_, nullptr, 0);
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Starts argv with this process's environment and `in` and `out` as its
    // standard input and output; closes them here. Returns the child's pid.
    pid_t start(const std::vector<std::string>& argv, int in, int out) {
        std::string request;
        for (const std::string& a : argv) request.append(a).push_back('\0');
        request.push_back('\0');
        for (char** e = environ; *e != nullptr; ++e) request.append(*e).push_back('\0');
        sendWithFds(socket_, request, in, out);
        close(in);
        close(out);
        pid_t pid = -1;
        if (recv(socket_, &pid, sizeof pid, 0) != static_cast<ssize_t>(sizeof pid) || pid < 0)
            die("the launcher could not start " + argv[0]);
        return pid;
    }

    // The exit of the child start() made last.
    Exit wait() {
        Exit exit{};
        if (recv(socket_, &exit, sizeof exit, 0) != static_cast<ssize_t>(sizeof exit))
            die("the launcher went away");
        return exit;
    }

private:
    static void sendWithFds(int socket, const std::string& bytes, int in, int out) {
        iovec data{const_cast<char*>(bytes.data()), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(2 * sizeof(int));
        const int fds[2] = {in, out};
        std::memcpy(CMSG_DATA(header), fds, sizeof fds);
        if (sendmsg(socket, &message, 0) < 0) die(std::string("sendmsg: ") + std::strerror(errno));
    }

    [[noreturn]] static void serve(int socket) {
        std::vector<char> bytes(1 << 20);
        for (;;) {
            iovec data{bytes.data(), bytes.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
            if (n <= 0) _exit(0);
            int fds[2] = {-1, -1};
            if (cmsghdr* header = CMSG_FIRSTHDR(&message))
                std::memcpy(fds, CMSG_DATA(header), sizeof fds);
            // argv up to an empty string, then the environment.
            std::vector<char*> argv, envp;
            std::vector<char*>* into = &argv;
            for (ssize_t at = 0; at < n;) {
                char* item = bytes.data() + at;
                const std::size_t length = std::strlen(item);
                if (length == 0 && into == &argv)
                    into = &envp;
                else
                    into->push_back(item);
                at += static_cast<ssize_t>(length) + 1;
            }
            argv.push_back(nullptr);
            envp.push_back(nullptr);

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
            // The child gets the SIGPIPE a browser gives it.
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sigset_t defaults;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGPIPE);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
            const auto begin = std::chrono::steady_clock::now();
            pid_t pid = -1;
            if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
                pid = -1;
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            close(fds[0]);
            close(fds[1]);
            (void)send(socket, &pid, sizeof pid, 0);
            if (pid < 0) continue;
            Exit exit{};
            pid_t done;
            do done = wait4(pid, &exit.status, 0, &exit.usage);
            while (done < 0 && errno == EINTR);
            // The wall time ends at the reaping, as a browser's would.
            exit.wallMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                    .count();
            if (done != pid) exit.status = -1;
            (void)send(socket, &exit, sizeof exit, 0);
        }
    }

    pid_t pid_ = -1;
    int socket_ = -1;
};

Launcher* launcher = nullptr;

// Fills the sample's times, RSS and faults from the child's exit.
void reap(Sample* s, const char* what) {
    const Launcher::Exit exit = launcher->wait();
    if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0)
        die(std::string(what) + " did not exit with 0");
    s->wallMs = exit.wallMs;
    s->userMs = ms(exit.usage.ru_utime);
    s->sysMs = ms(exit.usage.ru_stime);
    s->rssKb = exit.usage.ru_maxrss;
    s->minorFaults = exit.usage.ru_minflt;
}

// Starts the host, writes the frame in pieces of `chunk` bytes (blocking writes,
// one call for the whole frame when chunk is its size) while reading the
// answer, closes the input and reaps the exit; the answer's body goes to *answer.
Sample hostRound(const std::string& host, const std::string& frame, std::size_t chunk,
                 bool sampleSmaps, std::string* answer) {
    int toHost[2], fromHost[2];
    if (pipe2(toHost, O_CLOEXEC) != 0 || pipe2(fromHost, O_CLOEXEC) != 0)
        die(std::string("pipe: ") + std::strerror(errno));
    Sample s;
    const long thpBefore = vmstat("thp_fault_alloc"), fallbackBefore = vmstat("thp_fault_fallback");
    const pid_t pid = launcher->start({host}, toHost[0], fromHost[1]);

    std::thread writer([&] {
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n =
                write(toHost[1], frame.data() + done, std::min(chunk, frame.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the host went away; its exit status tells
            done += static_cast<std::size_t>(n);
        }
        close(toHost[1]);
    });
    std::atomic<bool> running{true};
    std::thread sampler;
    if (sampleSmaps) {
        sampler = std::thread([&] {
            while (running) {
                s.hugeKb = std::max(s.hugeKb, smapsKb(pid, "AnonHugePages"));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fromHost[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fromHost[0]);
    running = false;
    writer.join();
    if (sampler.joinable()) sampler.join();
    reap(&s, "the host");
    s.thpAlloc = vmstat("thp_fault_alloc") - thpBefore;
    s.thpFallback = vmstat("thp_fault_fallback") - fallbackBefore;
    std::optional<std::string> body = test_support::takeFrame(out);
    if (!body) die("the host ended without an answer");
    *answer = std::move(*body);
    return s;
}

Sample commandRound(const std::string& command) {
    launcher->start({"/bin/sh", "-c", command}, open("/dev/null", O_RDONLY | O_CLOEXEC),
                    open("/dev/null", O_WRONLY | O_CLOEXEC));
    Sample s;
    reap(&s, "the anchor");
    return s;
}

template <typename F>
std::vector<double> column(const std::vector<Sample>& samples, F field) {
    std::vector<double> v;
    v.reserve(samples.size());
    for (const Sample& s : samples) v.push_back(static_cast<double>(field(s)));
    return v;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::string providerName(int type) {
    switch (type) {
        case 75:
            return "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider";
        case 80:
            return "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
        case 81:
            return "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider";
        default:
            return "Microsoft Strong Cryptographic Provider";
    }
}

std::string digest(int type) {
    switch (type) {
        case 75:
            return "md_gost94";
        case 80:
            return "md_gost12_256";
        case 81:
            return "md_gost12_512";
        default:
            return "sha1";
    }
}

std::string loadAverage() {
    std::string one;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

long memAvailableMib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb / 1024;
    return -1;
}

struct Driver {
    std::string name;
    std::size_t chunk;
    std::vector<Sample> host, anchor, loop;
};

void printRow(const std::string& driver, const std::string& side,
              const std::vector<Sample>& samples) {
    auto wall = column(samples, [](const Sample& s) { return s.wallMs; });
    auto cpu = column(samples, [](const Sample& s) { return s.cpuMs(); });
    auto sys = column(samples, [](const Sample& s) { return s.sysMs; });
    auto rss =
        column(samples, [](const Sample& s) { return static_cast<double>(s.rssKb) / 1024.0; });
    auto faults = column(samples, [](const Sample& s) { return s.minorFaults; });
    auto thp = column(samples, [](const Sample& s) { return s.thpAlloc; });
    auto fallback = column(samples, [](const Sample& s) { return s.thpFallback; });
    auto huge =
        column(samples, [](const Sample& s) { return static_cast<double>(s.hugeKb) / 1024.0; });
    std::printf("%-7s %-7s %7.0f %7.0f  %7.0f %7.0f  %7.0f  %7.0f  %8.0f", driver.c_str(),
                side.c_str(), median(wall), minimum(wall), median(cpu), minimum(cpu), median(sys),
                median(rss), median(faults));
    if (side == "anchor")
        std::printf("\n");
    else if (samples.front().hugeKb < 0)
        std::printf("  %5.0f %8.0f\n", median(thp), median(fallback));
    else
        std::printf("  %5.0f %8.0f %6.0f\n", median(thp), median(fallback), median(huge));
}

void printRatio(const std::string& driver, const std::vector<Sample>& host,
                const std::vector<Sample>& anchor) {
    auto wall = [](const Sample& s) { return s.wallMs; };
    auto cpu = [](const Sample& s) { return s.cpuMs(); };
    std::printf("%-7s %-7s %7.2f %7.2f  %7.2f %7.2f\n", driver.c_str(), "ratio",
                median(column(host, wall)) / median(column(anchor, wall)),
                minimum(column(host, wall)) / minimum(column(anchor, wall)),
                median(column(host, cpu)) / median(column(anchor, cpu)),
                minimum(column(host, cpu)) / minimum(column(anchor, cpu)));
}

std::string runList(const std::vector<Sample>& samples) {
    std::ostringstream out;
    for (const Sample& s : samples)
        out << ' ' << static_cast<long>(s.wallMs) << '/' << static_cast<long>(s.cpuMs());
    return out.str();
}

void verify(const std::string& work, const std::string& answer, int type) {
    const auto at = answer.find(R"("signature":")");
    if (answer.find(R"("result":"success")") == std::string::npos || at == std::string::npos)
        die("the host did not sign: " + answer.substr(0, 300));
    std::string signature = answer.substr(at + 13);
    signature = signature.substr(0, signature.find('"'));
    signature.erase(std::remove(signature.begin(), signature.end(), '\\'), signature.end());
    std::ofstream(work + "/host.b64") << signature;
    run("base64 -d '" + work + "/host.b64' > '" + work + "/host.sig'");
    run("openssl dgst -engine gost -" + digest(type) + " -verify '" + work +
        "/pub.pem' -signature '" + work + "/host.sig' '" + work +
        "/data.bin' 2> /dev/null | grep -q 'Verified OK'");
}

}  // namespace

int benchmark(int argc, char** argv) {
#if defined(BENCH_HOST_PATH) && defined(BENCH_CSP_PATH)
    std::string host = BENCH_HOST_PATH, csp = BENCH_CSP_PATH;
#else
    std::string host, csp;
#endif
    std::size_t contentMib = 48, chunkKib = 64;
    long idleMs = 0;
    int runs = 5, type = 80;
    std::string drivers = "both";
    bool sampleSmaps = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smaps") {
            sampleSmaps = true;
            continue;
        }
        if (i + 1 >= argc) die("no value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--host")
            host = value;
        else if (arg == "--csp")
            csp = value;
        else if (arg == "--content-mib")
            contentMib = std::stoul(value);
        else if (arg == "--runs")
            runs = std::stoi(value);
        else if (arg == "--type")
            type = std::stoi(value);
        else if (arg == "--driver")
            drivers = value;
        else if (arg == "--chunk-kib")
            chunkKib = std::stoul(value);
        else if (arg == "--idle-ms")
            idleMs = std::stol(value);
        else
            die("unknown argument " + arg);
    }
    if (host.empty() || csp.empty()) die("usage: bench_content --host PATH --csp PATH [...]");
    if (runs < 1 || chunkKib == 0) die("--runs and --chunk-kib must be at least 1");
    if (drivers != "both" && drivers != "whole" && drivers != "chunks")
        die("--driver is both, whole or chunks");

    // A host that never answers ends the benchmark instead of hanging it.
    alarm(3600);
    signal(SIGPIPE, SIG_IGN);
    const test_support::TempDir workDir("orvex-bench-content");
    const std::string& work = workDir.path();
    const std::string home = work + "/csp";
    setenv("ORVEX_CSP_HOME", home.c_str(), 1);
    // Nothing may log or inject faults while the host is timed.
    unsetenv("ORVEX_CSP_CALL_LOG");
    unsetenv("ORVEX_CSP_FAULTS");

    // A container without a PIN, so openssl reads the provider's key file as it is.
    run("'" + csp + "' --home '" + home + "' create --provider-type " + std::to_string(type) +
        " --container bench > /dev/null");
    std::string key;
    for (const auto& dir : std::filesystem::directory_iterator(home + "/containers")) {
        std::string name = readFile(dir.path().string() + "/name");
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (name == "bench") key = dir.path().string() + "/signature.key";
    }
    if (key.empty()) die("no key file for the container");
    run("'" + csp + "' --home '" + home + "' export-cert --container bench --pem --out '" + work +
        "/cert.pem'");
    run("openssl x509 -engine gost -in '" + work + "/cert.pem' -noout -pubkey -out '" + work +
        "/pub.pem' 2> /dev/null");

    // The document, and its Base64 in one line, as a page sends it.
    {
        std::vector<char> bytes(contentMib << 20);
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(work + "/data.bin", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    run("base64 -w 0 '" + work + "/data.bin' > '" + work + "/content.b64'");
    std::string frame, loopOnlyFrame;
    {
        const std::string content = readFile(work + "/content.b64");
        const std::string body =
            R"({"contentId":"bench","data":{"requestAction":"getSignature","containerName":"bench","providerName":")" +
            providerName(type) + R"(","signatureType":"","contentFile":")" + content + R"("}})";
        frame = test_support::frame(body);
        std::string loopOnlyBody = body;
        const std::string action = R"("requestAction":"getSignature")";
        loopOnlyBody.replace(loopOnlyBody.find(action), action.size(),
                             R"("requestAction":"notAnAction")");
        loopOnlyFrame = test_support::frame(loopOnlyBody);
    }
    const std::string anchor = "base64 -d '" + work + "/content.b64' > '" + work +
                               "/decoded.bin' && openssl dgst -engine gost -" + digest(type) +
                               " -sign '" + key + "' -out '" + work + "/ossl.sig' '" + work +
                               "/decoded.bin' 2> /dev/null";

    std::vector<Driver> chosen;
    if (drivers != "chunks") chosen.push_back({"whole", frame.size(), {}, {}, {}});
    if (drivers != "whole") chosen.push_back({"chunks", chunkKib << 10, {}, {}, {}});

    const std::string loadBefore = loadAverage();
    const long availableBefore = memAvailableMib();
    for (int round = 0; round < runs; ++round) {
        // The drivers take turns at going first, so neither always meets the
        // page cache and the machine as the other one left them.
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            Driver& d = chosen[(k + static_cast<std::size_t>(round)) % chosen.size()];
            std::string answer, refused;
            const auto idle = [idleMs] {
                if (idleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
            };
            idle();
            d.host.push_back(hostRound(host, frame, d.chunk, sampleSmaps, &answer));
            idle();
            d.anchor.push_back(commandRound(anchor));
            idle();
            d.loop.push_back(hostRound(host, loopOnlyFrame, d.chunk, sampleSmaps, &refused));
            if (refused.find("Unknow request action notAnAction") == std::string::npos)
                die("unexpected answer: " + refused.substr(0, 300));
            if (d.host.size() == 1) verify(work, answer, type);
        }
    }

    std::printf(
        "content road: %zu MiB document, frame %.1f MiB, type %d, %d rounds, chunks of %zu KiB, "
        "idle %ld ms\n"
        "load average %s before, %s after; MemAvailable %ld MiB before, %ld MiB after\n",
        contentMib, static_cast<double>(frame.size()) / (1 << 20), type, runs, chunkKib, idleMs,
        loadBefore.c_str(), loadAverage().c_str(), availableBefore, memAvailableMib());
    std::printf(
        "                   wall ms          CPU ms      sys ms  RSS MiB   minor    thp"
        " fallback%s\n",
        sampleSmaps ? "   huge" : "");
    std::printf(
        "driver  side     median     min   median     min   median   median   faults"
        "  allocs   faults%s\n",
        sampleSmaps ? "    MiB" : "");
    for (const Driver& d : chosen) {
        printRow(d.name, "host", d.host);
        printRow(d.name, "anchor", d.anchor);
        printRow(d.name, "loop", d.loop);
        printRatio(d.name, d.host, d.anchor);
    }
    std::printf("runs, wall/CPU ms:\n");
    for (const Driver& d : chosen) {
        std::printf("  %-7s host  %s\n", d.name.c_str(), runList(d.host).c_str());
        std::printf("  %-7s anchor%s\n", d.name.c_str(), runList(d.anchor).c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    Launcher children;
    launcher = &children;
    try {
        return benchmark(argc, argv);
    } catch (const std::exception& e) {
        die(e.what());
    }
}
