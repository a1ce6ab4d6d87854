#include "softcsp/src/FileTime.h"

namespace softcsp {

namespace {

// Days from 1970-01-01 to the given date (Howard Hinnant's days_from_civil):
// years counted from March, so the leap day ends a year, in 400-year eras.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

FILETIME fileTimeFromCivil(std::int64_t year, unsigned month, unsigned day, int hour, int minute,
                           int second, int milliseconds) {
    const std::int64_t days = daysFromCivil(year, month, day);
    const std::int64_t seconds =
        days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
    // 11644473600 s separate 1601-01-01 from 1970-01-01.
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL +
                                static_cast<std::uint64_t>(milliseconds) * 10000ULL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

}  // namespace softcsp
