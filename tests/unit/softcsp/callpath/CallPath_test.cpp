// What one exported call costs and risks in the heap: with neither the call log
// nor fault injection set, CryptHashData allocates nothing; with the call log on,
// an allocation that fails while the log line is built never throws out of the C
// API. This binary replaces the global operator new to count or refuse
// allocations on the calling thread, so it is kept apart from the other tests.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "softcsp/src/Runtime.h"
#include "tests/support/Files.h"

namespace {

enum class Heap { normal, count, refuse };
thread_local Heap heapMode = Heap::normal;
thread_local std::size_t allocations = 0;

}  // namespace

// GCC inlines these into the library's call sites and then takes the malloc/free
// pair for a mismatch with new/delete; they are a matched replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (heapMode == Heap::count) ++allocations;
    if (heapMode == Heap::refuse) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char kRsa[] = "Microsoft Strong Cryptographic Provider";
const char kRsaAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";

// Sets (or with null clears) the call log and makes the provider read it again.
void setCallLog(const char* path) {
    if (path) {
        setenv("ORVEX_CSP_CALL_LOG", path, 1);
    } else {
        unsetenv("ORVEX_CSP_CALL_LOG");
    }
    unsetenv("ORVEX_CSP_FAULTS");
    softcsp::reloadRuntimeConfig();
}

class CallPath : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = dir_ + "/calls.log";
        setenv("ORVEX_CSP_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { setCallLog(nullptr); }
    // A context for hashing and a SHA-256 hash on it.
    void openHash() {
        ASSERT_TRUE(
            CryptAcquireContextA(&prov_, nullptr, kRsaAes, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptCreateHash(prov_, CALG_SHA_256, 0, 0, &hash_));
    }
    void closeHash() {
        EXPECT_TRUE(CryptDestroyHash(hash_));
        EXPECT_TRUE(CryptReleaseContext(prov_, 0));
    }
    std::string log() const { return test_support::readFile(logPath_); }

    test_support::TempDir tmp_{"softcsp-callpath"};
    const std::string dir_ = tmp_.path();
    std::string logPath_;
    HCRYPTPROV prov_ = 0;
    HCRYPTHASH hash_ = 0;
};

}  // namespace

TEST_F(CallPath, HashData_withoutLogOrFaults_allocatesNothing) {
    setCallLog(nullptr);
    openHash();
    std::vector<BYTE> chunk(4096, 0x5A);
    bool ok = true;
    heapMode = Heap::count;
    for (int i = 0; i < 1000; ++i) {
        ok = CryptHashData(hash_, chunk.data(), static_cast<DWORD>(chunk.size()), 0) && ok;
    }
    heapMode = Heap::normal;
    EXPECT_TRUE(ok);
    EXPECT_EQ(allocations, 0u);
    closeHash();
}

TEST_F(CallPath, AllocationFailureWhileLogging_neverThrowsAcrossTheCApi) {
    setCallLog(logPath_.c_str());
    openHash();
    std::vector<BYTE> chunk(64, 0x5A);
    bool threw = false;
    BOOL hashed = FALSE;
    BOOL acquired = TRUE;
    DWORD acquireError = 0;
    HCRYPTPROV other = 0;
    heapMode = Heap::refuse;
    try {
        // Hashing itself needs no memory, so the call succeeds and only its log
        // line loses its arguments.
        hashed = CryptHashData(hash_, chunk.data(), static_cast<DWORD>(chunk.size()), 0);
        // Acquiring needs memory: it fails, with the code for that.
        acquired = CryptAcquireContextA(&other, "a container name longer than any short string",
                                        kRsa, PROV_RSA_FULL, CRYPT_SILENT);
        acquireError = GetLastError();
    } catch (...) {
        threw = true;
    }
    heapMode = Heap::normal;
    ASSERT_FALSE(threw);
    EXPECT_TRUE(hashed);
    EXPECT_FALSE(acquired);
    EXPECT_EQ(acquireError, static_cast<DWORD>(NTE_NO_MEMORY));

    // The hash took the bytes: the value is SHA-256 of 64 bytes of 0x5A.
    BYTE value[32];
    DWORD length = sizeof value;
    ASSERT_TRUE(CryptGetHashParam(hash_, HP_HASHVAL, value, &length, 0));
    unsigned char expected[32];
    unsigned int expectedLength = 0;
    ASSERT_EQ(
        EVP_Digest(chunk.data(), chunk.size(), expected, &expectedLength, EVP_sha256(), nullptr),
        1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length),
              std::string(reinterpret_cast<char*>(expected), expectedLength));
    closeHash();

    const std::string text = log();
    EXPECT_NE(text.find("\nCryptHashData (arguments lost) -> ok\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCryptAcquireContextA (arguments lost) -> fail 0x8009000E\n"),
              std::string::npos)
        << text;
    // Calls made with memory again log in full.
    EXPECT_NE(text.find("CryptDestroyHash hHash="), std::string::npos) << text;
}
