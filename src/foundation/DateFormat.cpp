/*
 * Turns a time point into text by walking a pattern, and turns a count of seconds into calendar
 * fields by arithmetic alone. For text, the moment is first broken down once in the chosen zone,
 * then the pattern is consumed left to right: quoted text, other non-letters and runs of one
 * letter each append to the same output string. Numbers are written digit by digit without a
 * stream or the C locale. The seconds conversion shares nothing with this path and makes no system
 * calls.
 */
#include "foundation/DateFormat.h"

#include <charconv>
#include <ctime>
#include <optional>

namespace tavremul::DateFormat {

namespace {

// The magnitude is taken in unsigned arithmetic because negating the smallest long long would
// overflow. Padding counts digits only, not the sign: -5 with minDigits 2 gives "-05".
void dateFormatAppendNumber(std::string& out, long long value, int minDigits) {
    char buf[32];
    bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
    (void)ec;
    int digits = static_cast<int>(end - buf);
    if (negative) out += '-';
    for (int i = digits; i < minDigits; ++i) out += '0';
    out.append(buf, end);
}

// Bytes of multi-byte UTF-8 characters fall outside both ranges, so the formatter copies them
// through unchanged.
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The zone offset in one of the pattern forms: "+HH", "+HHmm" or "+HH:mm".
void appendOffset(std::string& out, long offsetSeconds, bool colon, bool minutesOptional) {
    // The sign is split off before dividing, so hours and minutes are both non-negative: -12600
    // seconds is 210 minutes, written "-03:30" with a colon. Leftover seconds are dropped.
    long minutesTotal = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    out += offsetSeconds < 0 ? '-' : '+';
    dateFormatAppendNumber(out, minutesTotal / 60, 2);
    if (minutesOptional && minutesTotal % 60 == 0) return;
    if (colon) out += ':';
    dateFormatAppendNumber(out, minutesTotal % 60, 2);
}

// A moment broken down into calendar fields in one zone.
struct Moment {
    std::tm tm{};
    long offset = 0;         // seconds east of UTC
    long long fraction = 0;  // microseconds within the second
};

// Nothing when the system cannot break the date down.
std::optional<Moment> breakDown(std::chrono::system_clock::time_point date, Zone zone) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(date.time_since_epoch()).count();
    long long seconds = micros / 1000000;
    Moment moment;
    moment.fraction = micros % 1000000;
    // Division truncates toward zero, so moments before 1970 need a borrow: -1 microsecond gives
    // seconds 0 and fraction -1, corrected to seconds -1 and fraction 999999.
    if (moment.fraction < 0) {
        moment.fraction += 1000000;
        seconds -= 1;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    if (zone == Zone::utc) {
        if (!gmtime_r(&t, &moment.tm)) return std::nullopt;
    } else {
        // Picks up a changed time zone (TZ or the system's) rather than the one first seen.
        tzset();
        if (!localtime_r(&t, &moment.tm)) return std::nullopt;
        // The offset in force at this very moment, daylight saving included; for UTC it stays 0.
        moment.offset = moment.tm.tm_gmtoff;
    }
    return moment;
}

// Appends the quoted text that starts at the quote `pattern[i]` ('' within it is a quote; a
// lone '' outside is one too) and returns the index after its closing quote.
std::size_t appendQuoted(std::string& out, std::string_view pattern, std::size_t i) {
    if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        out += '\'';
        return i + 2;
    }
    std::size_t j = i + 1;
    while (j < pattern.size()) {
        if (pattern[j] == '\'') {
            // A doubled quote continues the text, so 'o''clock' yields o'clock; a single one ends
            // it.
            if (j + 1 < pattern.size() && pattern[j + 1] == '\'') {
                out += '\'';
                j += 2;
                continue;
            }
            break;
        }
        out += pattern[j++];
    }
    // With no closing quote this is one past the pattern's size, which still ends the caller's
    // loop.
    return j + 1;
}

// Appends the field that `count` repeats of the pattern letter `c` stand for.
void appendField(std::string& out, char c, int count, const Moment& moment) {
    const std::tm& tm = moment.tm;
    const long offset = moment.offset;
    switch (c) {
        case 'y': {
            long long year = static_cast<long long>(tm.tm_year) + 1900;
            // The double modulo keeps two-digit years non-negative: 2024 gives 24, -1 gives 99.
            // Other counts are a minimum width, so yyyy writes 987 as 0987 and never cuts a longer
            // year.
            if (count == 2)
                dateFormatAppendNumber(out, ((year % 100) + 100) % 100, 2);
            else
                dateFormatAppendNumber(out, year, count);
            break;
        }
        case 'M':
            dateFormatAppendNumber(out, tm.tm_mon + 1, count >= 2 ? 2 : 1);
            break;
        case 'd':
            dateFormatAppendNumber(out, tm.tm_mday, count >= 2 ? 2 : 1);
            break;
        case 'H':
            dateFormatAppendNumber(out, tm.tm_hour, count >= 2 ? 2 : 1);
            break;
        case 'm':
            dateFormatAppendNumber(out, tm.tm_min, count >= 2 ? 2 : 1);
            break;
        case 's':
            dateFormatAppendNumber(out, tm.tm_sec, count >= 2 ? 2 : 1);
            break;
        case 'S': {
            // Fraction digits are cut, not rounded, as date formatters do.
            std::string digits;
            // Padding to six digits keeps leading zeros: 45000 microseconds becomes "045000", so
            // SSS gives "045". Places beyond the sixth are filled with zeros.
            dateFormatAppendNumber(digits, moment.fraction, 6);
            for (int k = 0; k < count; ++k) out += k < 6 ? digits[k] : '0';
            break;
        }
        case 'Z':
            if (count == 5 && offset == 0)
                out += 'Z';
            else
                appendOffset(out, offset, count == 5, false);
            break;
        case 'X':
            // A zero offset is "Z" for any count of X; lowercase x skips this test and writes
            // "+00", "+0000" or "+00:00".
            if (offset == 0) {
                out += 'Z';
                break;
            }
            [[fallthrough]];
        case 'x':
            appendOffset(out, offset, count == 3 || count == 5, count == 1);
            break;
        default:
            out.append(static_cast<std::size_t>(count), c);
            break;
    }
}

}  // namespace

std::string format(std::chrono::system_clock::time_point date, std::string_view pattern,
                   Zone zone) {
    const std::optional<Moment> moment = breakDown(date, zone);
    if (!moment) return {};

    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == '\'') {
            i = appendQuoted(out, pattern, i);
            continue;
        }
        if (!isAsciiLetter(c)) {
            out += c;
            ++i;
            continue;
        }
        // A run of the same letter is one field, so yyyyMMdd splits into three without separators.
        std::size_t j = i;
        while (j < pattern.size() && pattern[j] == c) ++j;
        appendField(out, c, static_cast<int>(j - i), *moment);
        i = j;
    }
    return out;
}

CivilTime civilTime(std::int64_t secondsSinceEpoch) {
    std::int64_t days = secondsSinceEpoch / 86400;
    std::int64_t rest = secondsSinceEpoch % 86400;
    // Rounds down to the day before for negative input: -1 becomes day -1 and second 86399, which
    // is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days to a date: H. Hinnant's algorithm.
    days += 719468;
    // Days now count from 0000-03-01, and an era is 400 years of 146097 days. Subtracting 146096
    // first makes the division round down for negative days. Day 0 of 1970 is 719468 here: era 4,
    // day of era 135080.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. Years start in March, so a leap day is the
    // last day of its year; the example gives year 369 and day of year 306.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Five months from March span 153 days, which this maps to a month index with March as 0. Day
    // 306 gives index 10, hence January 1.
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    CivilTime out;
    out.day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    out.month = shifted < 10 ? shifted + 3 : shifted - 9;
    // January and February belong to the year that began the previous March, so they add one: 369
    // + 1600 + 1 = 1970.
    out.year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (out.month <= 2 ? 1 : 0);
    out.hour = static_cast<unsigned>(rest / 3600);
    out.minute = static_cast<unsigned>(rest / 60 % 60);
    out.second = static_cast<unsigned>(rest % 60);
    return out;
}

}  // namespace tavremul::DateFormat
