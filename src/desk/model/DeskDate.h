#pragma once

// The timestamps of the desk wire: RFC 3339 internet date-times with any number of fraction
// digits (kept to the millisecond, cut, never rounded) in, three fraction digits in UTC out.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavremul::DeskDate {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" after removing spaces and tabs at both ends
// (not line breaks). A fraction of any length is brought to three digits first (".5" is .500,
// "." alone is .000, ".9999" is .999). "t" and "z" may be lower case. Absent for anything else:
// empty text, a date without a time, a time without a zone, words, or a moment the clock cannot
// hold. Keeps no state; any thread.
std::optional<TimePoint> parse(std::string_view text);

// The wire form of a date: "2026-11-17T10:00:00.123Z" (three fraction digits, UTC, "Z").
std::string format(TimePoint date);

}  // namespace tavremul::DeskDate
