#include "desk/model/DeskDate.h"

#include "foundation/DateFormat.h"

namespace tavremul::DeskDate {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Brings the fraction after the first "." that follows the first "T" to exactly three digits:
// longer runs are cut, shorter ones padded with "0".
std::string withThreeFractionDigits(std::string_view text) {
    const std::size_t t = text.find('T');
    if (t == std::string_view::npos) return std::string(text);
    const std::size_t dot = text.find('.', t);
    if (dot == std::string_view::npos) return std::string(text);
    std::size_t end = dot + 1;
    while (end < text.size() && isDigit(text[end])) ++end;
    std::string digits(text.substr(dot + 1, std::min<std::size_t>(end - dot - 1, 3)));
    digits.resize(3, '0');
    std::string out(text.substr(0, dot + 1));
    out += digits;
    out += text.substr(end);
    return out;
}

// A strict RFC 3339 date-time: with exactly three fraction digits when `fraction`, with none
// otherwise.
std::optional<TimePoint> parseInternet(std::string_view text, bool fraction) {
    std::size_t at = 0;
    const auto number = [&](std::size_t width, int& out) {
        if (at + width > text.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const char c = text[at + k];
            if (!isDigit(c)) return false;
            out = out * 10 + (c - '0');
        }
        at += width;
        return true;
    };
    const auto literal = [&](std::string_view choices) {
        if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    };
    int year, month, day, hour, minute, second, millis = 0;
    if (!number(4, year) || !literal("-") || !number(2, month) || !literal("-") ||
        !number(2, day) || !literal("Tt") || !number(2, hour) || !literal(":") ||
        !number(2, minute) || !literal(":") || !number(2, second))
        return std::nullopt;
    if (fraction && (!literal(".") || !number(3, millis))) return std::nullopt;
    // The zone: "Z", or a signed offset in hours and minutes.
    int offsetMinutes = 0;
    if (!literal("Zz")) {
        if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
        const bool west = text[at++] == '-';
        int offsetHours, offsetMins;
        if (!number(2, offsetHours) || !literal(":") || !number(2, offsetMins) ||
            offsetHours > 23 || offsetMins > 59)
            return std::nullopt;
        offsetMinutes = (offsetHours * 60 + offsetMins) * (west ? -1 : 1);
    }
    if (at != text.size()) return std::nullopt;

    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                              std::chrono::day(unsigned(day))};
    // A leap second (":60") counts as the first second of the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const milliseconds moment = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) +
                                seconds(second) + milliseconds(millis) - minutes(offsetMinutes);
    // Moments the clock type cannot hold (before 1678 or after 2261) are left unread.
    const auto earliest = ceil<milliseconds>(TimePoint::duration::min());
    const auto latest = floor<milliseconds>(TimePoint::duration::max());
    if (moment < earliest || moment > latest) return std::nullopt;
    return TimePoint(duration_cast<TimePoint::duration>(moment));
}

}  // namespace

std::optional<TimePoint> parse(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    const std::string normalized = withThreeFractionDigits(text);
    if (auto date = parseInternet(normalized, true)) return date;
    return parseInternet(normalized, false);
}

std::string format(TimePoint date) {
    return DateFormat::format(date, "yyyy-MM-dd'T'HH:mm:ss.SSSX", DateFormat::Zone::utc);
}

}  // namespace tavremul::DeskDate
