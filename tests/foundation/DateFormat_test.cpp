/*
 * Formats one fixed moment with a range of patterns, in UTC and in a local zone three hours ahead,
 * and compares the whole text.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "TestSupport.h"
#include "foundation/DateFormat.h"

using namespace tavremul;
using Clock = std::chrono::system_clock;

namespace {
// 2024-03-05 07:08:09.987654 UTC
const Clock::time_point sample = Clock::from_time_t(1709622489) + std::chrono::microseconds(987654);
}  // namespace

TEST(DateFormat, UtcPatterns) {
    // Text in single quotes is copied as it stands, and a doubled quote inside it gives one quote.
    // At offset zero XXX writes Z, while xxx writes +00:00.
    struct Case {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"yyyy-MM-dd'T'HH:mm:ss'Z'", "2024-03-05T07:08:09Z"},
        {"yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "2024-03-05T07:08:09.987Z"},  // cut, not rounded
        {"yyMMddHHmmss", "240305070809"},
        {"dd.MM.yyyy HH:mm", "05.03.2024 07:08"},
        {"'D:'yyyyMMddHHmmssxxx", "D:20240305070809+00:00"},
        {"XXX", "Z"},
        {"'it''s' d", "it's 5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DateFormat::format(sample, c.pattern, DateFormat::Zone::utc), c.expected)
            << c.pattern;
    }
}

TEST(DateFormat, LocalZoneAndOffsets) {
    // POSIX zone strings count hours west of Greenwich, so -3 means three hours ahead of UTC and
    // 07:08 becomes 10:08.
    test::ScopedTimeZone tz("<+03>-3");
    EXPECT_EQ(DateFormat::format(sample, "HH:mm xxx xx x", DateFormat::Zone::local),
              "10:08 +03:00 +0300 +03");
    // The history's .NET round-trip form.
    EXPECT_EQ(
        DateFormat::format(sample, "yyyy-MM-dd'T'HH:mm:ss.SSS'0000'xxx", DateFormat::Zone::local),
        "2024-03-05T10:08:09.9870000+03:00");
}
