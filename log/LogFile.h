// What the log needs of the platform: its file, the time of a record and the
// id of the process (LogFilePosix.cpp, LogFileWin.cpp).
#pragma once

#include <string>

namespace plog {
namespace detail {

// Creates the file for appending, exclusively, never through a link, readable
// by the user alone (the log lives in a shared temporary directory); its
// descriptor, or -1.
int createLogFile(const std::string& name);

// The local time now, to the millisecond.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime localTimeNow();

unsigned long processId();

}  // namespace detail
}  // namespace plog
