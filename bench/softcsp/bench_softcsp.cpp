// Run: bench_softcsp [--benchmark_filter=...]. BENCH_FILE_MIB sets the file size
// (default 256). CryptHashData in 4096-byte chunks and `openssl dgst` of the
// same algorithm on the same file are reported side by side (bytes_per_second).
// BM_HashDataCall against BM_DigestUpdate (the same bytes straight into
// EVP_DigestUpdate) gives the cost the provider adds to one CryptHashData call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"

namespace {

struct Algorithm {
    const char* label;
    DWORD type;
    const char* provider;
    ALG_ID algId;
    const char* opensslDigest;
};

const Algorithm kAlgorithms[] = {
    {"gost12_256", 80, "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider",
     CALG_GR3411_2012_256, "-md_gost12_256"},
    {"gost12_512", 81, "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider",
     CALG_GR3411_2012_512, "-md_gost12_512"},
    {"gost94", 75, "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", CALG_GR3411,
     "-md_gost94"},
    {"sha256", 24, "Microsoft Enhanced RSA and AES Cryptographic Provider", CALG_SHA_256,
     "-sha256"},
};

// Output and errors are dropped: only the exit counts.
int runQuiet(const std::vector<std::string>& argv, const std::string& input = "") {
    return test_support::runProgram(argv, input).status;
}

// One provider home and one data file for the whole run.
struct Setup {
    test_support::TempDir dir{"softcsp-bench"};
    std::string home = dir.path();
    std::string file;
    std::size_t size = 0;

    Setup() {
        setenv("ORVEX_CSP_HOME", home.c_str(), 1);
        const char* mib = std::getenv("BENCH_FILE_MIB");
        size = static_cast<std::size_t>(mib ? std::atoi(mib) : 256) << 20;
        file = home + "/data.bin";
        FILE* f = std::fopen(file.c_str(), "wb");
        std::vector<unsigned char> block(1 << 20);
        unsigned x = 12345;
        for (auto& b : block) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
        for (std::size_t done = 0; done < size; done += block.size()) {
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
        for (const Algorithm& a : kAlgorithms) {
            runQuiet({ORVEX_CSP_TOOL_PATH, "--home", home, "create", "--provider-type",
                      std::to_string(a.type), "--container", std::string("bench-") + a.label,
                      "--pin-stdin", "--no-cert"},
                     "bench-pin\n");
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_CryptHashData(benchmark::State& state) {
    const Algorithm& a = kAlgorithms[state.range(0)];
    state.SetLabel(a.label);
    Setup& s = setup();
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, a.provider, a.type, CRYPT_VERIFYCONTEXT)) {
        state.SkipWithError("CryptAcquireContextA failed");
        return;
    }
    std::vector<BYTE> buffer(4096);
    for (auto _ : state) {
        HCRYPTHASH hash = 0;
        CryptCreateHash(prov, a.algId, 0, 0, &hash);
        FILE* f = std::fopen(s.file.c_str(), "rb");
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            CryptHashData(hash, buffer.data(), static_cast<DWORD>(n), 0);
        }
        std::fclose(f);
        BYTE value[64];
        DWORD length = sizeof value;
        CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0);
        benchmark::DoNotOptimize(value);
        CryptDestroyHash(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size));
    CryptReleaseContext(prov, 0);
}

void BM_OpensslDgst(benchmark::State& state) {
    const Algorithm& a = kAlgorithms[state.range(0)];
    state.SetLabel(a.label);
    Setup& s = setup();
    for (auto _ : state) {
        if (runQuiet({"openssl", "dgst", "-engine", "gost", a.opensslDigest, s.file}) != 0) {
            state.SkipWithError("openssl dgst failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.size));
}

void BM_AcquireAndPresentPin(benchmark::State& state) {
    const Algorithm& a = kAlgorithms[state.range(0)];
    state.SetLabel(a.label);
    setup();
    std::string container = std::string("bench-") + a.label;
    for (auto _ : state) {
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextA(&prov, container.c_str(), a.provider, a.type, CRYPT_SILENT) ||
            !CryptSetProvParam(prov, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("bench-pin"),
                               0)) {
            state.SkipWithError("acquire or PIN failed");
            return;
        }
        CryptReleaseContext(prov, 0);
    }
}

// The same without the PIN: what the key derivation adds is the difference.
void BM_AcquireOnly(benchmark::State& state) {
    const Algorithm& a = kAlgorithms[state.range(0)];
    state.SetLabel(a.label);
    setup();
    std::string container = std::string("bench-") + a.label;
    for (auto _ : state) {
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextA(&prov, container.c_str(), a.provider, a.type, CRYPT_SILENT)) {
            state.SkipWithError("acquire failed");
            return;
        }
        CryptReleaseContext(prov, 0);
    }
}

// One CryptHashData call of state.range(0) bytes from memory, SHA-256, with
// neither the call log nor fault injection set.
void BM_HashDataCall(benchmark::State& state) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    if (!CryptAcquireContextA(&prov, nullptr,
                              "Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) {
        state.SkipWithError("acquire or create hash failed");
        return;
    }
    std::vector<BYTE> buffer(static_cast<std::size_t>(state.range(0)), 0x5A);
    const DWORD length = static_cast<DWORD>(buffer.size());
    for (auto _ : state) {
        if (!CryptHashData(hash, buffer.data(), length, 0)) {
            state.SkipWithError("CryptHashData failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
}

// The anchor: the same bytes straight into OpenSSL.
void BM_DigestUpdate(benchmark::State& state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<BYTE> buffer(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_HashDataCall)->Arg(0)->Arg(64)->Arg(4096);
BENCHMARK(BM_DigestUpdate)->Arg(0)->Arg(64)->Arg(4096);

// Hash and dgst alternate per algorithm so the two figures sit side by side.
BENCHMARK(BM_CryptHashData)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CryptHashData)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CryptHashData)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CryptHashData)->Arg(3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Arg(3)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireAndPresentPin)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireOnly)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
