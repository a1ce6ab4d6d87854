// The provider's plumbing shared by every exported function: error codes carried
// as exceptions inside the library, the last-error slot, fault injection, the
// call log and the wrapper that turns one exported call into "result + last error".
#pragma once

#include <openssl/err.h>
#include <wincrypt.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

namespace softcsp {

namespace detail {
// Runtime.cpp's state, read inline by Call so that with the log and the faults
// off a call costs a few loads and no function call of its own.
extern std::atomic<bool> configLoaded;  // the environment has been read
extern std::atomic<bool> faultsOn;
extern std::atomic<bool> logOn;
extern thread_local DWORD lastError;
// Whether OpenSSL's error queue held nothing of the caller's when the exported
// call running on this thread began (true outside any call): only then may the
// provider drain the queue to read its own errors.
extern thread_local bool sslQueueOurs;

// Leaves the thread's OpenSSL error queue as the caller had it: whatever the
// call adds (a decoder that tried and gave way, a failure) is removed when it
// returns, and what was there before stays. A mark and its pop cost two lookups
// of OpenSSL's thread state (about 35 ns); inactive, the scope costs nothing.
class SslErrorScope {
public:
    explicit SslErrorScope(bool active) noexcept : active_(active), outer_(sslQueueOurs) {
        // ERR_set_mark marks nothing on an empty queue and says so.
        if (active_) sslQueueOurs = ERR_set_mark() == 0;
    }
    ~SslErrorScope() {
        if (!active_) return;
        // Without a mark this empties the queue, which is how it was found.
        ERR_pop_to_mark();
        sslQueueOurs = outer_;
    }
    SslErrorScope(const SslErrorScope&) = delete;
    SslErrorScope& operator=(const SslErrorScope&) = delete;

private:
    bool active_;
    bool outer_;
};
}  // namespace detail

// Thrown inside the library and caught at the C boundary, where it becomes
// FALSE/null plus this last-error code.
struct CspError {
    DWORD code;
};

[[noreturn]] inline void fail(DWORD code) { throw CspError{code}; }
// An injected failure that leaves the last error 0 (ORVEX_CSP_FAULTS code 0).
struct SilentFault {};
inline void require(bool condition, DWORD code) {
    if (!condition) fail(code);
}

// Throws with the given code when an OpenSSL call failed; OpenSSL's error queue
// text is kept for the provider's own diagnostics (lastDiagnostic).
void requireSsl(bool ok, DWORD code = NTE_FAIL);
// Forgets the OpenSSL errors of a failure the provider handles itself (the
// caller's own errors, queued before the call, stay).
void clearSslErrors();
// Text of the last OpenSSL failure seen on this thread ("" when none).
std::string lastDiagnostic();
void setDiagnostic(const std::string& text);

// Provider home: ORVEX_CSP_HOME, else $XDG_DATA_HOME/orvex-csp, else
// ~/.local/share/orvex-csp. Read anew on every call so tests may move it.
std::string providerHome();

// Re-reads ORVEX_CSP_FAULTS and ORVEX_CSP_CALL_LOG and resets the call counters
// (they are otherwise read once, at the first exported call). For tests.
void reloadRuntimeConfig();

// One exported call: checks fault injection, gathers the call log line (only
// when the log is on) and maps the outcome to the C result. Nothing here throws:
// the object is built and its arguments gathered before run() is entered, so an
// allocation failure while the line is built loses the line's detail (a short
// line still records the call and its outcome), never the call itself. With the
// log and the faults off, a call costs two atomic loads and builds no string.
class Call {
public:
    // How a call keeps OpenSSL's error queue as the caller had it.
    enum class SslQueue {
        Mark,  // a mark at entry, popped at exit: for every call by default
        // The body's only OpenSSL call queues nothing when it succeeds (CryptHashData's
        // EVP_DigestUpdate): no mark, so the hashing path, a call per chunk, pays
        // nothing; if that call fails, its errors are read and the queue emptied.
        UntouchedOnSuccess,
    };

    explicit Call(const char* function, SslQueue queue = SslQueue::Mark) noexcept
        : function_(function), markQueue_(queue == SslQueue::Mark) {
        if (!detail::configLoaded.load(std::memory_order_acquire) && !loadConfig()) return;
        logging_ = detail::logOn.load(std::memory_order_relaxed);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool logging() const noexcept { return logging_; }
    // quoted, or null
    Call& arg(const char* name, const char* text) noexcept {
        if (logging_) append(line_, name, text, true);
        return *this;
    }
    // decimal
    Call& arg(const char* name, std::uint64_t value) noexcept {
        if (logging_) appendNumber(line_, name, value, false);
        return *this;
    }
    // 0x hex
    Call& hex(const char* name, std::uint64_t value) noexcept {
        if (logging_) appendNumber(line_, name, value, true);
        return *this;
    }
    // null, or the length the caller offers
    Call& buffer(const char* name, const void* buffer, const DWORD* length) noexcept {
        if (!logging_) return *this;
        if (!buffer) return arg(name, nullptr);
        return arg(name, length ? static_cast<std::uint64_t>(*length) : 0);
    }
    void out(const char* name, std::uint64_t value) noexcept {
        if (logging_) appendNumber(outs_, name, value, false);
    }
    void outText(const char* name, const char* text) noexcept {
        if (logging_) append(outs_, name, text, true);
    }

    // Runs body (which throws CspError on failure) and returns TRUE or FALSE with
    // the last error set. No exception leaves.
    template <typename Body>
    BOOL run(Body&& body) noexcept {
        detail::SslErrorScope errors(markQueue_);
        try {
            checkFault();
            body();
            finish(0);
            return TRUE;
        } catch (...) {
            return finishException();
        }
    }
    // For functions that return a pointer: null on failure.
    template <typename T, typename Body>
    T* runPtr(Body&& body) noexcept {
        detail::SslErrorScope errors(markQueue_);
        try {
            checkFault();
            T* result = body();
            finish(0);
            return result;
        } catch (...) {
            finishException();
            return nullptr;
        }
    }

private:
    // Reads the environment at the first call; false when that failed (out of
    // memory), and this call then runs with neither log nor faults.
    static bool loadConfig() noexcept;
    // Appends " name=value" to the arguments (or the outputs); on an allocation
    // failure the line is marked lost instead.
    void append(std::string& part, const char* name, const char* value, bool quoted) noexcept;
    void appendNumber(std::string& part, const char* name, std::uint64_t value, bool hex) noexcept;
    void checkFault() {
        if (detail::faultsOn.load(std::memory_order_relaxed)) checkFaultSlow();
    }
    void checkFaultSlow();
    void finish(DWORD code) noexcept {
        if (code != 0) detail::lastError = code;
        if (logging_) writeLog(code, code != 0);
    }
    // The line " -> ok" and the outputs, or " -> fail 0x<code>".
    void writeLog(DWORD code, bool failed) noexcept;
    BOOL finishException() noexcept;

    const char* function_;
    bool markQueue_;
    bool logging_ = false;
    bool lost_ = false;  // an allocation failed while the line was built
    std::string line_;
    std::string outs_;
};

}  // namespace softcsp
