// The road a web page takes: one frame whose contentFile carries the document as
// Base64, signed raw by the real host, against the same work on the command line
// (base64 -d, then openssl dgst -sign with the same key), interleaved round by
// round so both see the same machine. Prints medians and minimums of the wall
// time, their ratios, and the peak resident set size of each side.
//
//   bench_content [--host PATH] [--csp PATH] [--content-mib 48] [--runs 5] [--type 80]
//
// The host and the provider tool default to those of the build.
//
// A third line times the same frame with an action the host does not know: the
// frame is read, converted and parsed and the answer written, but nothing is
// staged or signed, which is the loop's own share of the road.
//
// The default is a 48 MiB document, 64 MiB of Base64, in a frame of just over
// 64 MiB. The host's signature of the first round is verified with openssl.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/Frame.h"

namespace {

using test_support::ChildProcess;
using test_support::readFile;

// A host that never answers ends the benchmark instead of hanging it.
constexpr std::chrono::minutes kLimit{30};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_content: %s\n", why.c_str());
    std::exit(1);
}

void run(const std::string& command) {
    const test_support::ProgramResult result =
        test_support::runProgram({"/bin/sh", "-c", command}, "", {}, kLimit);
    std::fputs(result.err.c_str(), stderr);
    if (result.status != 0) die("failed: " + command);
}

struct Sample {
    double ms;
    long maxRssKb;
};

// Starts the host, writes the frame while reading the answer, closes the input
// and waits for the exit; the answer body goes to *answer.
Sample hostRound(const std::string& host, const std::string& frame, std::string* answer) {
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child(host, {}, {});
    if (!child.sendRaw(frame)) die("the host did not take the frame");
    child.closeInput();
    std::optional<std::string> body = child.readFrame(kLimit);
    if (!body) die("the host ended without an answer");
    if (child.waitExit(kLimit) != 0) die("the host did not exit with 0");
    const auto end = std::chrono::steady_clock::now();
    *answer = std::move(*body);
    return {std::chrono::duration<double, std::milli>(end - start).count(), child.maxRssKb()};
}

Sample commandRound(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    ChildProcess child("/bin/sh", {"-c", command}, {});
    child.closeInput();
    child.readAllOutput(kLimit);
    if (child.waitExit(kLimit) != 0) die("failed: " + command);
    const auto end = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(end - start).count(), child.maxRssKb()};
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

}  // namespace

int benchmark(int argc, char** argv) {
#if defined(BENCH_HOST_PATH) && defined(BENCH_CSP_PATH)
    std::string host = BENCH_HOST_PATH, csp = BENCH_CSP_PATH;
#else
    std::string host, csp;
#endif
    std::size_t contentMib = 48;
    int runs = 5, type = 80;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--host")
            host = argv[i + 1];
        else if (arg == "--csp")
            csp = argv[i + 1];
        else if (arg == "--content-mib")
            contentMib = std::stoul(argv[i + 1]);
        else if (arg == "--runs")
            runs = std::stoi(argv[i + 1]);
        else if (arg == "--type")
            type = std::stoi(argv[i + 1]);
        else
            die("unknown argument " + arg);
    }
    if (host.empty() || csp.empty()) die("usage: bench_content --host PATH --csp PATH [...]");

    // Nothing else may hang it either.
    alarm(3600);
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
            std::copy(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 8,
                      bytes.begin() + static_cast<std::ptrdiff_t>(i));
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

    std::vector<double> hostMs, anchorMs, loopMs;
    long hostRss = 0, anchorRss = 0, loopRss = 0;
    for (int round = 0; round < runs; ++round) {
        std::string answer;
        const Sample h = hostRound(host, frame, &answer);
        const Sample a = commandRound(anchor);
        std::string refused;
        const Sample l = hostRound(host, loopOnlyFrame, &refused);
        if (refused.find("Unknow request action notAnAction") == std::string::npos)
            die("unexpected answer: " + refused.substr(0, 300));
        loopMs.push_back(l.ms), loopRss = std::max(loopRss, l.maxRssKb);
        hostMs.push_back(h.ms), anchorMs.push_back(a.ms);
        hostRss = std::max(hostRss, h.maxRssKb), anchorRss = std::max(anchorRss, a.maxRssKb);
        if (round == 0) {
            const auto at = answer.find(R"("signature":")");
            if (answer.find(R"("result":"success")") == std::string::npos ||
                at == std::string::npos)
                die("the host did not sign: " + answer.substr(0, 300));
            std::string signature = answer.substr(at + 13);
            signature = signature.substr(0, signature.find('"'));
            signature.erase(std::remove(signature.begin(), signature.end(), '\\'), signature.end());
            std::ofstream(work + "/host.b64") << signature;
            std::string decode = "base64 -d '";
            decode.append(work).append("/host.b64' > '").append(work).append("/host.sig'");
            run(decode);
            std::string verify = "openssl dgst -engine gost -";
            verify.append(digest(type))
                .append(" -verify '")
                .append(work)
                .append("/pub.pem' -signature '")
                .append(work)
                .append("/host.sig' '")
                .append(work)
                .append("/data.bin' 2> /dev/null | grep -q 'Verified OK'");
            run(verify);
        }
    }

    const double frameMib = static_cast<double>(frame.size()) / (1 << 20);
    const double hostRssMib = static_cast<double>(hostRss) / 1024.0;
    const double anchorRssMib = static_cast<double>(anchorRss) / 1024.0;
    const double loopRssMib = static_cast<double>(loopRss) / 1024.0;
    std::printf("content road: %zu MiB document, frame %.1f MiB, type %d, %d runs (ms)\n",
                contentMib, frameMib, type, runs);
    std::printf("  host    median %8.0f  min %8.0f  peak RSS %6.0f MiB (%.2fx the frame)\n",
                median(hostMs), minimum(hostMs), hostRssMib, hostRssMib / frameMib);
    std::printf("  anchor  median %8.0f  min %8.0f  peak RSS %6.0f MiB\n", median(anchorMs),
                minimum(anchorMs), anchorRssMib);
    std::printf(
        "  loop    median %8.0f  min %8.0f  peak RSS %6.0f MiB (read, convert, parse, answer)\n",
        median(loopMs), minimum(loopMs), loopRssMib);
    std::printf("  ratio   median %8.2f  min %8.2f\n", median(hostMs) / median(anchorMs),
                minimum(hostMs) / minimum(anchorMs));
    std::printf("  host runs:");
    for (double v : hostMs) std::printf(" %.0f", v);
    std::printf("\n  anchor runs:");
    for (double v : anchorMs) std::printf(" %.0f", v);
    std::printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    try {
        return benchmark(argc, argv);
    } catch (const std::exception& e) {
        die(e.what());
    }
}
