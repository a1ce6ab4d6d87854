#include "softcsp/src/Runtime.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace softcsp {

namespace detail {
std::atomic<bool> configLoaded{false};
std::atomic<bool> faultsOn{false};
std::atomic<bool> logOn{false};
thread_local DWORD lastError = 0;
thread_local bool sslQueueOurs = true;
}  // namespace detail

namespace {

using detail::configLoaded;
using detail::faultsOn;
using detail::logOn;
thread_local std::string diagnostic;

struct Fault {
    std::string function;
    std::uint64_t nth;  // 0: every call
    DWORD code;
};

// Fault injection and call log settings, read from the environment once. The
// flags in detail are atomics so the hot path (both off) costs a few loads.
struct RuntimeConfig {
    std::mutex mutex;
    bool loaded = false;
    std::vector<Fault> faults;
    std::map<std::string, std::uint64_t> counters;
    int logFd = -1;
    std::string logPath;
};

RuntimeConfig& config() {
    // Never destroyed: exported functions may run from other static destructors.
    static RuntimeConfig* instance = new RuntimeConfig;
    return *instance;
}

// "Function:n:0xCODE[,...]"; a malformed entry is ignored, with a note on stderr
// so a test author sees the typo instead of a silently passing test.
std::vector<Fault> parseFaults(const char* text) {
    std::vector<Fault> faults;
    std::string all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        std::size_t c1 = entry.find(':');
        std::size_t c2 = c1 == std::string::npos ? c1 : entry.find(':', c1 + 1);
        bool good = c1 != std::string::npos && c2 != std::string::npos && c1 > 0;
        Fault fault{};
        if (good) {
            fault.function = entry.substr(0, c1);
            std::string nth = entry.substr(c1 + 1, c2 - c1 - 1);
            std::string code = entry.substr(c2 + 1);
            char* endp = nullptr;
            if (nth == "*") {
                fault.nth = 0;
            } else {
                errno = 0;
                unsigned long long n = std::strtoull(nth.c_str(), &endp, 10);
                good = !nth.empty() && *endp == '\0' && errno == 0 && n > 0 && nth[0] != '-';
                fault.nth = n;
            }
            errno = 0;
            unsigned long long value = std::strtoull(code.c_str(), &endp, 0);
            good = good && !code.empty() && *endp == '\0' && errno == 0 && value <= 0xFFFFFFFFull &&
                   code[0] != '-';
            fault.code = static_cast<DWORD>(value);
        }
        if (good) {
            faults.push_back(fault);
        } else {
            std::fprintf(stderr, "softcsp: ORVEX_CSP_FAULTS: ignoring malformed entry \"%s\"\n",
                         entry.c_str());
        }
    }
    return faults;
}

void loadLocked(RuntimeConfig& cfg) {
    if (cfg.logFd >= 0) {
        ::close(cfg.logFd);
        cfg.logFd = -1;
    }
    cfg.faults.clear();
    cfg.counters.clear();
    cfg.logPath.clear();
    if (const char* faults = std::getenv("ORVEX_CSP_FAULTS"); faults && *faults) {
        cfg.faults = parseFaults(faults);
    }
    if (const char* path = std::getenv("ORVEX_CSP_CALL_LOG"); path && *path) {
        cfg.logPath = path;
        cfg.logFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (cfg.logFd < 0) {
            std::fprintf(stderr, "softcsp: cannot open the call log %s: %s\n", path,
                         std::strerror(errno));
        }
    }
    faultsOn.store(!cfg.faults.empty());
    logOn.store(cfg.logFd >= 0);
    cfg.loaded = true;
    configLoaded.store(true, std::memory_order_release);
}

void ensureLoaded() {
    if (configLoaded.load(std::memory_order_acquire)) return;
    RuntimeConfig& cfg = config();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    if (!cfg.loaded) loadLocked(cfg);
}

// Appends text double-quoted, quotes and backslashes escaped, control bytes as \xHH.
void appendQuoted(std::string& out, const char* text) {
    out += '"';
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// One whole line in one write: O_APPEND keeps lines of concurrent processes apart.
void writeLine(const char* data, std::size_t size) noexcept {
    try {
        RuntimeConfig& cfg = config();
        std::lock_guard<std::mutex> lock(cfg.mutex);
        if (cfg.logFd >= 0) {
            ssize_t written = ::write(cfg.logFd, data, size);
            (void)written;
        }
    } catch (...) {
        // The log is a diagnostic aid; losing a line must not change the result.
    }
}

}  // namespace

void requireSsl(bool ok, DWORD code) {
    if (ok) return;
    std::string text;
    unsigned long e;
    char buffer[256];
    if (detail::sslQueueOurs) {
        while ((e = ERR_get_error()) != 0) {
            ERR_error_string_n(e, buffer, sizeof buffer);
            if (!text.empty()) text += "; ";
            text += buffer;
        }
    } else if ((e = ERR_peek_last_error()) != 0) {
        // The older entries are the caller's: read the newest, which is ours, and
        // leave the queue to the call's scope.
        ERR_error_string_n(e, buffer, sizeof buffer);
        text = buffer;
    }
    diagnostic = text.empty() ? "OpenSSL call failed" : text;
    throw CspError{code};
}

void clearSslErrors() {
    if (detail::sslQueueOurs) ERR_clear_error();
}

std::string lastDiagnostic() { return diagnostic; }
void setDiagnostic(const std::string& text) { diagnostic = text; }

std::string providerHome() {
    if (const char* home = std::getenv("ORVEX_CSP_HOME"); home && *home) return home;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return std::string(xdg) + "/orvex-csp";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home) + "/.local/share/orvex-csp";
    }
    fail(NTE_BAD_KEYSET_PARAM);
}

void reloadRuntimeConfig() {
    RuntimeConfig& cfg = config();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    loadLocked(cfg);
}

bool Call::loadConfig() noexcept {
    try {
        ensureLoaded();
        return true;
    } catch (...) {
        return false;  // read again at a later call
    }
}

void Call::append(std::string& part, const char* name, const char* value, bool quoted) noexcept {
    if (!logging_ || lost_) return;
    try {
        part += ' ';
        part += name;
        part += '=';
        if (!quoted || !value) {
            part += value ? value : "null";
        } else {
            appendQuoted(part, value);
        }
    } catch (...) {
        lost_ = true;
    }
}

void Call::appendNumber(std::string& part, const char* name, std::uint64_t value,
                        bool hex) noexcept {
    char text[24];
    std::snprintf(text, sizeof text, hex ? "0x%llX" : "%llu",
                  static_cast<unsigned long long>(value));
    append(part, name, text, false);
}

void Call::checkFaultSlow() {
    RuntimeConfig& cfg = config();
    std::lock_guard<std::mutex> lock(cfg.mutex);
    bool named = false;
    for (const Fault& f : cfg.faults) named = named || f.function == function_;
    if (!named) return;
    std::uint64_t n = ++cfg.counters[function_];
    for (const Fault& f : cfg.faults) {
        if (f.function != function_ || (f.nth != 0 && f.nth != n)) continue;
        // Code 0 stands for a provider that fails a call without setting a last
        // error, as some do (Wine's rsaenh refusing a PIN parameter).
        if (f.code == 0) throw SilentFault{};
        throw CspError{f.code};
    }
}

void Call::writeLog(DWORD code, bool failed) noexcept {
    if (!lost_) {
        try {
            std::string line;
            line.reserve(std::strlen(function_) + line_.size() + outs_.size() + 24);
            line += function_;
            line += line_;
            if (!failed) {
                line += " -> ok";
                line += outs_;
            } else {
                char text[24];
                std::snprintf(text, sizeof text, " -> fail 0x%X", static_cast<unsigned>(code));
                line += text;
            }
            line += '\n';
            writeLine(line.data(), line.size());
            return;
        } catch (...) {
            // Fall through to the short line, which needs no allocation.
        }
    }
    char text[256];
    int length = !failed
                     ? std::snprintf(text, sizeof text, "%s (arguments lost) -> ok\n", function_)
                     : std::snprintf(text, sizeof text, "%s (arguments lost) -> fail 0x%X\n",
                                     function_, static_cast<unsigned>(code));
    if (length > 0) writeLine(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
}

BOOL Call::finishException() noexcept {
    DWORD code = NTE_FAIL;
    try {
        throw;
    } catch (const CspError& e) {
        code = e.code;
    } catch (const SilentFault&) {
        detail::lastError = 0;
        if (logging_) writeLog(0, true);
        return FALSE;
    } catch (const std::bad_alloc&) {
        code = NTE_NO_MEMORY;
    } catch (...) {
        code = NTE_FAIL;
    }
    if (code == 0) code = NTE_FAIL;  // a failure must never read as success
    finish(code);
    return FALSE;
}

}  // namespace softcsp

extern "C" DWORD GetLastError(void) { return softcsp::detail::lastError; }

extern "C" void SetLastError(DWORD dwErrCode) { softcsp::detail::lastError = dwErrCode; }
