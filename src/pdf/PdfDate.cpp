#include "pdf/PdfDate.h"

namespace tavremul::PdfDate {

namespace {

// Reads `count` digits at `at` into `value`; false when they are not all there.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    if (text.size() - at < count) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    value = v;
    at += count;
    return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse(std::string_view text) {
    using namespace std::chrono;
    if (text.substr(0, 2) == "D:") text.remove_prefix(2);
    std::size_t at = 0;
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (!digits(text, at, 4, year)) return std::nullopt;
    // Each further field is there only when the one before it is.
    for (int* field : {&month, &day, &hour, &minute, &second}) {
        if (!digits(text, at, 2, *field)) break;
    }
    int sign = 0, offsetHours = 0, offsetMinutes = 0;
    if (at < text.size()) {
        const char o = text[at++];
        if (o == '+') {
            sign = 1;
        } else if (o == '-') {
            sign = -1;
        } else if (o != 'Z') {
            return std::nullopt;
        }
        // "Z" may still be followed by a zero offset, as some writers put it.
        if (digits(text, at, 2, offsetHours)) {
            if (at < text.size() && text[at] == '\'') ++at;
            if (digits(text, at, 2, offsetMinutes) && at < text.size() && text[at] == '\'') ++at;
        }
        if (o == 'Z' && (offsetHours != 0 || offsetMinutes != 0)) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59 || offsetHours > 23 || offsetMinutes > 59) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    const seconds offset = hours(offsetHours) + minutes(offsetMinutes);
    const seconds local = hours(hour) + minutes(minute) + seconds(second);
    return time_point_cast<system_clock::duration>(sys_days(date) + local - sign * offset);
}

}  // namespace tavremul::PdfDate
