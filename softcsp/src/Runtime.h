// The provider's plumbing shared by every exported function: error codes carried
// as exceptions inside the library, the last-error slot, fault injection, the
// call log and the wrapper that turns one exported call into "result + last error".
#pragma once

#include <wincrypt.h>

#include <cstdint>
#include <exception>
#include <string>

namespace softcsp {

// Thrown inside the library and caught at the C boundary, where it becomes
// FALSE/null plus this last-error code.
struct CspError {
    DWORD code;
};

[[noreturn]] inline void fail(DWORD code) { throw CspError{code}; }
inline void require(bool condition, DWORD code) {
    if (!condition) fail(code);
}

// Throws with the given code when an OpenSSL call failed; OpenSSL's error queue
// text is kept for the provider's own diagnostics (lastDiagnostic).
void requireSsl(bool ok, DWORD code = NTE_FAIL);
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
    explicit Call(const char* function) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool logging() const noexcept { return logging_; }
    Call& arg(const char* name, const char* text) noexcept;     // quoted, or null
    Call& arg(const char* name, std::uint64_t value) noexcept;  // decimal
    Call& hex(const char* name, std::uint64_t value) noexcept;  // 0x hex
    Call& buffer(const char* name, const void* buffer,
                 const DWORD* length) noexcept;  // null or length
    void out(const char* name, std::uint64_t value) noexcept;
    void outText(const char* name, const char* text) noexcept;

    // Runs body (which throws CspError on failure) and returns TRUE or FALSE with
    // the last error set. No exception leaves.
    template <typename Body>
    BOOL run(Body&& body) noexcept {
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
    // Appends " name=value" to the arguments (or the outputs); on an allocation
    // failure the line is marked lost instead.
    void append(std::string& part, const char* name, const char* value, bool quoted) noexcept;
    void checkFault();
    void finish(DWORD code) noexcept;
    BOOL finishException() noexcept;

    const char* function_;
    bool logging_ = false;
    bool lost_ = false;  // an allocation failed while the line was built
    std::string line_;
    std::string outs_;
};

}  // namespace softcsp
