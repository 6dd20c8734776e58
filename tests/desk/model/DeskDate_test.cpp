/*
 * Checks the conversion between wire date-time text and time points in both directions. Expected
 * instants are built from calendar parts with std::chrono, so parsing is compared with values that
 * do not come from the code under test. The first test is a table of accepted and refused texts;
 * the second formats instants and then parses one result back.
 */
#include <gtest/gtest.h>

#include "desk/model/DeskDate.h"

using namespace tavremul;
using namespace std::chrono;

namespace {

// Adds the clock fields to midnight UTC of the given day, so no local time zone enters an expected
// value.
DeskDate::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
           milliseconds(ms);
}

}  // namespace

// Digits past the third are cut, not rounded: .9999 gives 999 ms, while .12 means 120 ms. The
// offset is subtracted to reach UTC, so 01:00 at +03:00 on 1 January is 22:00 on 31 December.
// Second 60 rolls over into the next minute.
TEST(DeskDate, ParsesAnyFractionLengthAndZoneOffset) {
    struct Case {
        const char* text;
        std::optional<DeskDate::TimePoint> date;
    } cases[] = {
        {"2026-11-17T10:00:00.1234567+00:00", utc(2026, 11, 17, 10, 0, 0, 123)},
        {"2026-11-18T10:00:00Z", utc(2026, 11, 18, 10, 0, 0)},
        {"2026-11-17T10:00:00.5Z", utc(2026, 11, 17, 10, 0, 0, 500)},
        {"2026-11-17T10:00:00.Z", utc(2026, 11, 17, 10, 0, 0)},
        {"2026-11-17T10:00:00.9999Z", utc(2026, 11, 17, 10, 0, 0, 999)},
        {"2026-11-17T10:00:00.123Z", utc(2026, 11, 17, 10, 0, 0, 123)},
        {"2026-11-17T10:00:00.12Z", utc(2026, 11, 17, 10, 0, 0, 120)},
        {"2026-11-17T13:00:00.000000001+03:00", utc(2026, 11, 17, 10, 0, 0)},
        {"2026-11-17T04:30:00-05:30", utc(2026, 11, 17, 10, 0, 0)},
        {"2026-01-01T01:00:00+03:00", utc(2025, 12, 31, 22, 0, 0)},
        {"2026-11-17t10:00:00z", utc(2026, 11, 17, 10, 0, 0)},
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"2026-12-31T23:59:60Z", utc(2027, 1, 1, 0, 0, 0)},
        {"1970-01-01T00:00:00.001Z", utc(1970, 1, 1, 0, 0, 0, 1)},
        {"1969-12-31T23:59:59.999Z", utc(1969, 12, 31, 23, 59, 59, 999)},
        {" \t2026-11-17T10:00:00Z\t ", utc(2026, 11, 17, 10, 0, 0)},
        // Not a date-time the wire uses.
        {"2026-11-17T10:00:00Z\n", std::nullopt},  // line breaks are not trimmed
        {"\n2026-11-17T10:00:00Z", std::nullopt},
        {"2026-11-17", std::nullopt},
        {"2026-11-17T10:00:00", std::nullopt},
        {"2026-11-17T10:00Z", std::nullopt},
        {"2026-11-17 10:00:00Z", std::nullopt},
        {"2026-11-17T10:00:00+0300", std::nullopt},
        {"2026-11-17T10:00:00+03", std::nullopt},
        {"2026-11-17T10:00:00+24:00", std::nullopt},
        {"2026-11-17T10:00:00.1.2Z", std::nullopt},
        {"2026-11-17T10:00:00.5x+00:00", std::nullopt},
        {"2026-02-30T10:00:00Z", std::nullopt},
        {"2026-13-01T10:00:00Z", std::nullopt},
        {"2026-11-17T24:00:00Z", std::nullopt},
        {"2026-11-17T10:60:00Z", std::nullopt},
        {"26-11-17T10:00:00Z", std::nullopt},
        {"+2026-11-17T10:00:00Z", std::nullopt},
        {"1600-01-01T00:00:00Z", std::nullopt},  // outside what the clock holds
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"T.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DeskDate::parse(c.text), c.date) << c.text;
}

TEST(DeskDate, WritesThreeFractionDigitsInUtcAndReadsItBack) {
    EXPECT_EQ(DeskDate::format(utc(2026, 11, 17, 10, 0, 0, 123)), "2026-11-17T10:00:00.123Z");
    EXPECT_EQ(DeskDate::format(utc(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05.000Z");
    // One millisecond before the epoch has a negative count, yet the fraction must come out as 999
    // of the earlier second.
    EXPECT_EQ(DeskDate::format(utc(1969, 12, 31, 23, 59, 59, 999)), "1969-12-31T23:59:59.999Z");

    // A finer instant comes back within a millisecond.
    const auto fine = utc(2026, 11, 17, 10, 0, 0) + microseconds(123456);
    const auto back = DeskDate::parse(DeskDate::format(fine));
    ASSERT_TRUE(back);
    // The gap is 456 microseconds, as .123456 is written as .123. The lower bound of zero demands
    // cutting toward the earlier instant, never rounding up.
    EXPECT_LE(fine - *back, milliseconds(1));
    EXPECT_GE(fine - *back, milliseconds(0));
}
