#include "host/HostConfig.h"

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

}  // namespace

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
