#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "log/LogFile.h"

namespace plog {
namespace detail {

int createLogFile(const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

LocalTime localTimeNow() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    return {tm.tm_year + 1900,
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            static_cast<int>(tv.tv_usec / 1000)};
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

}  // namespace detail
}  // namespace plog
