#include "log/Log.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "io/Fd.h"
#include "log/LogFile.h"
#include "text/Utf.h"

namespace plog {

const char* severityToString(Severity severity) {
    switch (severity) {
        case fatal:
            return "FATAL";
        case error:
            return "ERROR";
        case warning:
            return "WARN";
        case info:
            return "INFO";
        case debug:
            return "DEBUG";
        case verbose:
            return "VERB";
        default:
            return "NONE";
    }
}

namespace {

bool endsWith(const std::string& s, const char* suffix) {
    std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

std::string csvQuote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += "\"\"";
        else
            out.push_back(c);
    }
    out += "\"";
    return out;
}

// The global logger is owned here so that a second init replaces the first.
std::unique_ptr<Logger>& loggerStorage() {
    static std::unique_ptr<Logger> storage;
    return storage;
}

}  // namespace

Record& Record::operator<<(const wchar_t* text) {
    if (text) {
        std::size_t n = 0;
        while (text[n]) ++n;
        appendUtf8(message_, text, n);
    }
    return *this;
}

Record& Record::operator<<(const std::wstring& text) {
    appendUtf8(message_, text);
    return *this;
}

Record& Record::operator<<(const char* text) {
    if (text) message_ += text;
    return *this;
}

Record& Record::operator<<(const std::string& text) {
    message_ += text;
    return *this;
}

Record& Record::operator<<(char c) {
    message_.push_back(c);
    return *this;
}

Record& Record::operator<<(wchar_t c) {
    appendUtf8(message_, &c, 1);
    return *this;
}

Record& Record::operator<<(bool value) {
    message_ += value ? "true" : "false";
    return *this;
}

Record& Record::operator<<(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    message_ += buf;
    return *this;
}

Record& Record::appendUnsigned(unsigned long long value) {
    message_ += std::to_string(value);
    return *this;
}

Record& Record::appendSigned(long long value) {
    message_ += std::to_string(value);
    return *this;
}

Logger::Logger(Severity maxSeverity, std::string fileName, std::size_t maxFileSize, int maxFiles)
    : maxSeverity_(maxSeverity),
      fileName_(std::move(fileName)),
      maxFileSize_(maxFileSize),
      maxFiles_(maxFiles),
      csv_(endsWith(fileName_, ".csv")) {}

Logger::~Logger() {
    if (fd_ >= 0) ::close(fd_);
}

// Created exclusively, never through a symbolic link and readable by the user
// alone: the log lives in a shared temporary directory.
bool Logger::openFile() {
    if (fd_ >= 0) return true;
    if (openFailed_) return false;
    fd_ = detail::createLogFile(fileName_);
    if (fd_ < 0) {
        openFailed_ = true;
        return false;
    }
    fileSize_ = 0;
    if (csv_) {
        std::string header = "Date;Time;Severity;TID;This;Function;Message\n";
        if (writeAll(fd_, header)) fileSize_ += header.size();
    }
    return true;
}

void Logger::rollOver() {
    ::close(fd_);
    fd_ = -1;
    std::string base = fileName_;
    std::string ext;
    std::size_t dot = base.find_last_of('.');
    std::size_t slash = base.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        ext = base.substr(dot);
        base.erase(dot);
    }
    auto numbered = [&](int i) { return base + "." + std::to_string(i) + ext; };
    std::remove(numbered(maxFiles_ - 1).c_str());
    for (int i = maxFiles_ - 2; i >= 1; --i)
        std::rename(numbered(i).c_str(), numbered(i + 1).c_str());
    std::rename(fileName_.c_str(), numbered(1).c_str());
}

void Logger::write(const Record& record) {
    if (!openFile()) return;

    const detail::LocalTime tm = detail::localTimeNow();
    char stamp[64];
    std::string line;
    if (csv_) {
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d;%02d:%02d:%02d.%03d", tm.year, tm.month,
                      tm.day, tm.hour, tm.minute, tm.second, tm.millisecond);
        line = std::string(stamp) + ";" + severityToString(record.getSeverity()) + ";" +
               std::to_string(detail::processId()) + ";0x0;" + record.getFunc() + "@" +
               std::to_string(record.getLine()) + ";" + csvQuote(record.getMessage()) + "\n";
    } else {
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.year, tm.month,
                      tm.day, tm.hour, tm.minute, tm.second, tm.millisecond);
        char sev[16];
        std::snprintf(sev, sizeof sev, "%-5s", severityToString(record.getSeverity()));
        line = std::string(stamp) + " " + sev + " [" + std::to_string(detail::processId()) + "] [" +
               record.getFunc() + "@" + std::to_string(record.getLine()) + "] " +
               record.getMessage() + "\n";
    }

    if (maxFileSize_ > 0 && maxFiles_ > 1 && fileSize_ > 0 &&
        fileSize_ + line.size() > maxFileSize_) {
        rollOver();
        if (!openFile()) return;
    }
    if (writeAll(fd_, line)) fileSize_ += line.size();
}

Logger& init(Severity maxSeverity, const char* fileName, std::size_t maxFileSize, int maxFiles) {
    auto& storage = loggerStorage();
    storage =
        std::make_unique<Logger>(maxSeverity, fileName ? fileName : "", maxFileSize, maxFiles);
    detail::defaultLogger = storage.get();
    return *storage;
}

}  // namespace plog
