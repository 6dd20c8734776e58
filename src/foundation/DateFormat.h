#pragma once

// Dates as fixed-format text, never through the C locale: the one formatter behind PDF dates,
// the stamp, QR texts, XML signing times, wire answers and the history file.

#include <chrono>
#include <string>
#include <string_view>

namespace tavremul::DateFormat {

enum class Zone { utc, local };

// Formats `date` with a pattern in the usual date-pattern letters: y (yy: two digits), M, d, H,
// m, s (doubled: two digits), S (fraction digits, cut not rounded), Z/X/x (zone offsets: "Z" for
// UTC with X and ZZZZZ; xxx/XXX "+03:00", xx/Z "+0300", x "+03"), text in single quotes ('' is a
// quote); other letters stand for themselves. Empty text when the date cannot be broken down.
std::string format(std::chrono::system_clock::time_point date, std::string_view pattern,
                   Zone zone);

}  // namespace tavremul::DateFormat
