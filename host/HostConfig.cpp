#include "host/HostConfig.h"

#include <cstdint>
#include <sstream>

#include "host/Platform.h"
#include "log/Log.h"
#include "text/Utf.h"

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool validUrl(const std::string& value) {
    for (char c : value) {
        if (c <= ' ' || c > '~') return false;
    }
    return (startsWithNoCase(value, "http://") && value.size() > 7) ||
           (startsWithNoCase(value, "https://") && value.size() > 8);
}

// Digits, then at most one binary multiple; false for anything else or for a
// value past 64 bits.
bool parseByteCount(const std::string& value, std::uint64_t& bytes) {
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(value[i] - '0');
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    if (i == 0) return false;
    unsigned shift = 0;
    if (i + 1 == value.size()) {
        switch (value[i]) {
            case 'K':
                shift = 10;
                break;
            case 'M':
                shift = 20;
                break;
            case 'G':
                shift = 30;
                break;
            case 'T':
                shift = 40;
                break;
            default:
                return false;
        }
    } else if (i != value.size()) {
        return false;
    }
    if (shift != 0 && n > (UINT64_MAX >> shift)) return false;
    bytes = n << shift;
    return true;
}

}  // namespace

std::uint64_t maxStagedBytesFrom(const std::vector<std::string>& texts) {
    std::uint64_t bound = DEFAULT_MAX_STAGED_BYTES;
    for (const std::string& text : texts) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key, value, extra;
            if (!(words >> key) || key != "max-staged-bytes") continue;
            std::uint64_t bytes = 0;
            if (!(words >> value) || (words >> extra) || !parseByteCount(value, bytes)) {
                PLOGE << L"host.conf: max-staged-bytes ignored, not a number of bytes";
                continue;
            }
            bound = bytes;
        }
    }
    return bound;
}

std::uint64_t configuredMaxStagedBytes() {
    const std::uint64_t bound = maxStagedBytesFrom(configurationTexts());
    PLOGD << L"Staged documents bound: " << bound << L" bytes";
    return bound;
}

std::string tsaUrlFrom(const std::vector<std::string>& texts) {
    std::string url;
    for (const std::string& text : texts) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key, value, extra;
            if (!(words >> key) || key[0] == '#' || key != "tsa-url") continue;
            if (!(words >> value) || (words >> extra) || !validUrl(value)) {
                PLOGE << L"host.conf: tsa-url ignored, not one http or https URL";
                continue;
            }
            url = value;
        }
    }
    return url;
}

std::string configuredTsaUrl() {
    std::string url = tsaUrlFrom(configurationTexts());
    PLOGD << L"Time-stamp authority: " << (url.empty() ? std::wstring(L"none") : toUtf16(url));
    return url;
}
