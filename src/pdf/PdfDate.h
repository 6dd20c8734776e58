#pragma once

// Reading the dates PDF files carry (a signature dictionary's /M, for one).

#include <chrono>
#include <optional>
#include <string_view>

namespace tavremul::PdfDate {

// A PDF date "D:YYYYMMDDHHmmSSOHH'mm'" or one of its legal shorter forms: everything after the
// year may be left off from the right (a missing month or day is 1, a missing time 0); O is
// "+", "-" or "Z"; the offset's minutes, and the apostrophes, may be missing; no zone means UTC.
// The "D:" prefix is optional. Absent for anything else (out-of-range fields, trailing text).
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

}  // namespace tavremul::PdfDate
