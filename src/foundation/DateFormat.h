#pragma once

// Dates as fixed-format text, never through the C locale: the one formatter behind PDF dates,
// the stamp, QR texts, XML signing times, wire answers and the history file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavremul::DateFormat {

enum class Zone { utc, local };

// Formats `date` with a pattern in the usual date-pattern letters: y (yy: two digits), M, d, H,
// m, s (doubled: two digits), S (fraction digits, cut not rounded), Z/X/x (zone offsets: "Z" for
// UTC with X and ZZZZZ; xxx/XXX "+03:00", xx/Z "+0300", x "+03"), text in single quotes ('' is a
// quote); other letters stand for themselves. Empty text when the date cannot be broken down.
std::string format(std::chrono::system_clock::time_point date, std::string_view pattern, Zone zone);

// The UTC calendar date and time of a count of seconds since 1970-01-01 (proleptic Gregorian
// calendar). Arithmetic only: no lock, no allocation, so a signal handler may call it too.
struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CivilTime civilTime(std::int64_t secondsSinceEpoch);

}  // namespace tavremul::DateFormat
