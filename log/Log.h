// The diagnostic log: the part of plog's interface that the host uses.
//
// A record is composed only when the default logger exists and its threshold
// admits the record's severity, so a disabled record costs one comparison:
//
//     PLOGD << L"Read message size: " << size;
//     PLOGE << L"JSON failed to parse";
//
// Wide text holds UTF-16 code units (one per wchar_t) and is written as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

namespace plog {

enum Severity { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

const char* severityToString(Severity severity);

class Record {
public:
    Record(Severity severity, const char* func, std::size_t line)
        : severity_(severity), func_(func), line_(line) {}

    Record& operator<<(const wchar_t* text);
    Record& operator<<(const std::wstring& text);
    Record& operator<<(const char* text);
    Record& operator<<(const std::string& text);
    Record& operator<<(char c);
    Record& operator<<(wchar_t c);
    Record& operator<<(bool value);
    Record& operator<<(double value);

    template <typename T, typename std::enable_if<
                              std::is_integral<T>::value && std::is_unsigned<T>::value &&
                                  !std::is_same<T, bool>::value && !std::is_same<T, wchar_t>::value,
                              int>::type = 0>
    Record& operator<<(T value) {
        return appendUnsigned(static_cast<unsigned long long>(value));
    }

    template <typename T, typename std::enable_if<
                              std::is_integral<T>::value && std::is_signed<T>::value &&
                                  !std::is_same<T, char>::value && !std::is_same<T, wchar_t>::value,
                              int>::type = 0>
    Record& operator<<(T value) {
        return appendSigned(static_cast<long long>(value));
    }

    Severity getSeverity() const { return severity_; }
    const char* getFunc() const { return func_; }
    std::size_t getLine() const { return line_; }
    // The message as UTF-8.
    const std::string& getMessage() const { return message_; }

private:
    Record& appendUnsigned(unsigned long long value);
    Record& appendSigned(long long value);

    Severity severity_;
    const char* func_;
    std::size_t line_;
    std::string message_;
};

class Logger {
public:
    Logger(Severity maxSeverity, std::string fileName, std::size_t maxFileSize, int maxFiles);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool checkSeverity(Severity severity) const { return severity <= maxSeverity_; }
    const std::string& getFileName() const { return fileName_; }

    void operator+=(const Record& record) { write(record); }
    void write(const Record& record);

private:
    bool openFile();
    void rollOver();

    Severity maxSeverity_;
    std::string fileName_;
    std::size_t maxFileSize_;
    int maxFiles_;
    bool csv_;
    int fd_ = -1;
    bool openFailed_ = false;
    std::size_t fileSize_ = 0;
};

namespace detail {
// The default logger (instance 0); null until init.
inline Logger* defaultLogger = nullptr;
}  // namespace detail

template <int instanceId = 0>
inline Logger* get() {
    static_assert(instanceId == 0, "only the default logger exists");
    return detail::defaultLogger;
}

// Initialises the default logger with a file appender. The file is opened when
// the first record passes, never here. A maximum file count of 0 (or a maximum
// size of 0) keeps one file that is never rolled over. The formatter is CSV
// when the name ends in ".csv", text otherwise. A second call replaces the logger.
Logger& init(Severity maxSeverity, const char* fileName, std::size_t maxFileSize = 0,
             int maxFiles = 0);

}  // namespace plog

#define PLOG_GET_FUNC() __PRETTY_FUNCTION__

#define IF_PLOG(severity)                                        \
    if (!plog::get() || !plog::get()->checkSeverity(severity)) { \
        ;                                                        \
    } else

// A record that names the given function and line: for a helper that writes on
// behalf of its caller, so the record still says where it comes from.
#define PLOG_AT(severity, func, line) \
    IF_PLOG(severity)(*plog::get()) += plog::Record(severity, func, line)

#define PLOG(severity) PLOG_AT(severity, PLOG_GET_FUNC(), __LINE__)

// The host writes failures at severity error and tracing at severity debug.
#define PLOGD PLOG(plog::debug)
#define PLOGE PLOG(plog::error)
