/*
 * Runs PdfDate::parse over a table of strings, each paired with the UTC instant it must give or
 * with nullopt where the text must be refused. Each row's instant is built from calendar fields by
 * one small helper, and one loop checks presence first and the value second.
 */
#include "pdf/PdfDate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavremul {
namespace {

using namespace std::chrono;

// The fields are UTC. The time parts default to zero, which is what a shortened date string has to
// mean.
sys_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(PdfDate, FullAndShorterForms) {
    struct Case {
        std::string text;
        std::optional<sys_seconds> want;
    };
    // An offset is taken off the local time: 14:30:15 at +03'00' is 11:30:15 UTC, and at -05'30'
    // it is 20:00:15.
    const Case cases[] = {
        {"D:20240305143015+03'00'", at(2024, 3, 5, 11, 30, 15)},
        {"D:20240305143015+03'00", at(2024, 3, 5, 11, 30, 15)},
        {"D:20240305143015+0300", at(2024, 3, 5, 11, 30, 15)},
        {"D:20240305143015+03", at(2024, 3, 5, 11, 30, 15)},
        {"D:20240305143015-05'30'", at(2024, 3, 5, 20, 0, 15)},
        {"D:20240305143015Z", at(2024, 3, 5, 14, 30, 15)},
        {"D:20240305143015Z00'00'", at(2024, 3, 5, 14, 30, 15)},
        {"D:20240305143015", at(2024, 3, 5, 14, 30, 15)},
        {"D:202403051430", at(2024, 3, 5, 14, 30)},
        {"D:2024030514", at(2024, 3, 5, 14)},
        {"D:20240305", at(2024, 3, 5)},
        {"D:202403", at(2024, 3, 1)},
        {"D:2024", at(2024, 1, 1)},
        {"20240305143015+03'00'", at(2024, 3, 5, 11, 30, 15)},
        {"D:20240229", at(2024, 2, 29)},
        // Not dates.
        {"", std::nullopt},
        {"D:", std::nullopt},
        {"D:24", std::nullopt},
        {"D:20230229", std::nullopt},
        {"D:20241301", std::nullopt},
        {"D:20240305246000", std::nullopt},
        {"D:20240305143015+03'00'x", std::nullopt},
        {"D:20240305143015Z03'00'", std::nullopt},
        {"D:2024030514301", std::nullopt},
        {"D:2024-03-05", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = PdfDate::parse(c.text);
        // Must be an ASSERT: past it, a parsed date implies that c.want can be dereferenced.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(time_point_cast<seconds>(*got), *c.want);
        }
    }
}

}  // namespace
}  // namespace tavremul
