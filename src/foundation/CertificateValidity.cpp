/*
 * Reads the two dates of a certificate's validity period and turns them into system clock times.
 * validity() walks the DER fields to the period, asn1Time() brings either time form to fourteen
 * digits, and parse14() checks these and counts the seconds since 1970 without using the C
 * library's calendar. An unreadable date is an absent value up to validity(), which turns it into
 * a DERError.
 */
#include "foundation/CertificateValidity.h"

#include <limits>
#include <string>

namespace tavremul::SignatureVerifier {

namespace {

using Clock = std::chrono::system_clock;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm). No time zone,
// no locale, no C library calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last. For 2024-03-01 era is 5, yoe 24, doy 0 and doe 8766, and 5 * 146097 + 8766 -
    // 719468 gives day 19783.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table; parse14 tests the month before it calls
    // this.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Does no bounds check: the caller makes sure that at + count lies within the text. On failure the
// value may hold the digits read so far.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// "yyyyMMddHHmmss" as UTC; absent for non-digits and impossible dates.
std::optional<Clock::time_point> parse14(std::string_view text) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || !digits(text, 4, 2, month) || !digits(text, 6, 2, day) ||
        !digits(text, 8, 2, hour) || !digits(text, 10, 2, minute) || !digits(text, 12, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The clock counts nanoseconds in 64 bits (years 1678 to 2261). Certificates that mean
    // "no expiry" say 9999-12-31: saturate instead of overflowing.
    using Seconds = std::chrono::seconds;
    const auto maxSeconds = std::chrono::duration_cast<Seconds>(Clock::duration::max()).count();
    const auto minSeconds = std::chrono::duration_cast<Seconds>(Clock::duration::min()).count();
    // The limits are rounded towards zero to whole seconds, so a value strictly between them can
    // be converted to the clock's finer unit without overflow.
    if (seconds >= maxSeconds) return Clock::time_point::max();
    if (seconds <= minSeconds) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Seconds(seconds)));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> asn1Time(const DER::Node& node) {
    const std::string text = DER::utf8Text(node.content);
    if (node.tag == 0x18) {
        if (text.size() < 14) return std::nullopt;
        return parse14(std::string_view(text).substr(0, 14));
    }
    if (node.tag == 0x17) {
        if (text.size() < 12) return std::nullopt;
        unsigned yy = 0;
        if (!digits(text, 0, 2, yy)) return std::nullopt;
        // "490101000000Z" becomes "20490101000000", while a text starting with "50" becomes a date
        // in 1950.
        const std::string full = (yy < 50 ? "20" : "19") + text.substr(0, 12);
        return parse14(full);
    }
    return std::nullopt;
}

std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> validity(
    const X509Cert& certificate) {
    std::vector<DER::Node> fields = DER::parseAll(DER::parse(certificate.tbs).content);
    // The version field, tagged 0xA0, is optional. With it removed the order is fixed: serial
    // number, signature algorithm, issuer, validity, so the period is at index 3 either way.
    if (!fields.empty() && fields.front().tag == 0xA0) fields.erase(fields.begin());
    if (fields.size() < 4) throw DER::DERError();
    const std::vector<DER::Node> period = DER::parseAll(fields[3].content);
    if (period.size() < 2) throw DER::DERError();
    const auto notBefore = asn1Time(period[0]);
    const auto notAfter = asn1Time(period[1]);
    if (!notBefore || !notAfter) throw DER::DERError();
    return {*notBefore, *notAfter};
}

}  // namespace tavremul::SignatureVerifier
