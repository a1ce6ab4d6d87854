// The FILETIME of a calendar date and time, shared by the clock functions and
// the certificate validity dates.
#pragma once

#include <wincrypt.h>

#include <cstdint>

namespace softcsp {

// 100 ns ticks since 1601-01-01 00:00 UTC of a UTC date and time of the
// proleptic Gregorian calendar. The fields are not checked: callers pass a
// valid date.
FILETIME fileTimeFromCivil(std::int64_t year, unsigned month, unsigned day, int hour, int minute,
                           int second, int milliseconds);

}  // namespace softcsp
