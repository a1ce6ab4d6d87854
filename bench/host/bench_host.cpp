// The host's own share of a request: reading the body, parsing, dispatching an
// action that needs no provider, and composing the answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/Host.h"
#include "tests/support/Files.h"
#include "text/Utf.h"

namespace {

// The members a page typically sends beside the action, padded to about 1 KB.
std::string typicalRequest() {
    std::string body =
        R"({"contentId":"3f2a9c0e-5b7d-4e21-9a33-0c1d2e3f4a5b","data":{)"
        R"("requestAction":"closeCryptoProvider",)"
        R"("requestId":"req-000123","destination":"orvex.data.signed",)"
        R"("requestUrl":"https://portal.example.org/api/documents/4711/sign?step=1",)"
        R"("responseUrl":"https://portal.example.org/api/documents/4711/signature",)"
        R"("workingDirectory":"/home/user/Downloads","downloadId":42,)"
        R"("providerName":"Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",)"
        R"("containerName":"\\\\.\\HDIMAGE\\user-key-2024","password":"12345678",)"
        R"("signatureType":"PKCS#7","storageType":"STORAGE","note":")";
    body.append(1024 - body.size() - 3, 'n');
    body += R"("}})";
    return body;
}

// A signing request whose content is carried as Base64, about 64 MiB in all.
// The action is refused before staging, so only parse and answer are measured.
std::string largeContentRequest() {
    std::string prefix =
        R"({"contentId":"big","data":{"requestAction":"closeCryptoProvider","contentFile":")";
    std::string suffix = R"("}})";
    std::string body = prefix;
    const std::size_t total = std::size_t{64} * 1024 * 1024;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t n = total - prefix.size() - suffix.size();
    n -= n % 4;
    body.reserve(total);
    for (std::size_t i = 0; i < n; ++i) body.push_back(alphabet[(i * 7 + i / 64) % 64]);
    body += suffix;
    return body;
}

// No request here reaches a provider; the home keeps a real user's one out of reach all the same.
void useScratchProviderHome() {
    static const test_support::TempDir home("orvex-bench-host");
    setenv("ORVEX_CSP_HOME", home.path().c_str(), 1);
}

void processingMessage_typical1KB(benchmark::State& state) {
    useScratchProviderHome();
    const std::wstring request = toUtf16(typicalRequest());
    for (auto _ : state) {
        std::wstring answer = processingMessage(request);
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(request.size()));
}
BENCHMARK(processingMessage_typical1KB);

void processingMessage_64MiBContentFile(benchmark::State& state) {
    useScratchProviderHome();
    const std::string utf8 = largeContentRequest();
    const std::wstring request = toUtf16(utf8);
    for (auto _ : state) {
        std::wstring answer = processingMessage(request);
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(utf8.size()));
}
BENCHMARK(processingMessage_64MiBContentFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The body from the input stream to UTF-16: allocation, read, UTF-8 check, conversion.
void readMessage_64MiB(benchmark::State& state) {
    std::string utf8 = largeContentRequest();
    std::FILE* in = fmemopen(&utf8[0], utf8.size(), "rb");
    for (auto _ : state) {
        std::rewind(in);
        auto message = readMessage(static_cast<std::uint32_t>(utf8.size()), in);
        benchmark::DoNotOptimize(message->data());
    }
    std::fclose(in);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(utf8.size()));
}
BENCHMARK(readMessage_64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
