/*
 * Checks the QR symbol as a grid of dark and light modules, and the local date formatter that sits
 * beside it in QRMatrix. The symbol is judged by structure: its width, its finder patterns and its
 * capacity limit. Dates are built from UTC fields with utc() and formatted under a chosen time
 * zone, so the results do not depend on the machine's own zone.
 */
#include "pdf/stamp/QRMatrix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "TestSupport.h"

namespace tavremul {
namespace {

using std::chrono::system_clock;

// timegm reads the fields as UTC whatever TZ says, which mktime would not. Microseconds are added
// afterwards because time_t holds whole seconds here.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

TEST(QRMatrix, SymbolWithoutQuietZoneAndFinderPatternsInThreeCorners) {
    auto m = QRMatrix::matrix("ELEKTRONİK İMZA\nİmzalayan: Çağla Şükrü Öztürk");
    ASSERT_TRUE(m.has_value());
    const std::size_t size = m->size();
    // This and the row check below keep the indexes used by finderAt inside the matrix.
    ASSERT_GE(size, 21u);
    EXPECT_EQ((size - 17) % 4, 0u) << "a QR symbol is 17 + 4 x version modules wide";
    for (const auto& row : *m) ASSERT_EQ(row.size(), size);
    // The finder pattern: a dark 7 x 7 ring around a dark 3 x 3 core, flush with the edges of
    // the matrix in the top-left, top-right and bottom-left corners.
    auto finderAt = [&](std::size_t r0, std::size_t c0) {
        for (std::size_t r = 0; r < 7; ++r) {
            for (std::size_t c = 0; c < 7; ++c) {
                bool ring = r == 0 || r == 6 || c == 0 || c == 6;
                bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
                // Light cells are compared as well, so a solid dark square would not pass as a
                // finder pattern.
                if ((*m)[r0 + r][c0 + c] != (ring || core)) return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(finderAt(0, 0));
    EXPECT_TRUE(finderAt(0, size - 7));
    EXPECT_TRUE(finderAt(size - 7, 0));
    // A QR symbol has no finder pattern in the fourth corner, so this also catches a rotated or
    // mirrored matrix.
    EXPECT_FALSE(finderAt(size - 7, size - 7));
}

TEST(QRMatrix, LongerTextNeedsALargerSymbolAndTooLongOrEmptyTextGivesNothing) {
    auto small = QRMatrix::matrix("a");
    auto large = QRMatrix::matrix(std::string(200, 'x'));
    // Stops the test before an absent matrix is dereferenced.
    ASSERT_TRUE(small && large);
    EXPECT_EQ(small->size(), 21u);
    EXPECT_GT(large->size(), small->size());
    // Level M holds at most 2331 bytes.
    EXPECT_TRUE(QRMatrix::matrix(std::string(2331, 'x')).has_value());
    EXPECT_FALSE(QRMatrix::matrix(std::string(2332, 'x')).has_value());
    EXPECT_FALSE(QRMatrix::matrix("").has_value());
}

TEST(QRMatrix, LocalDatePatternsInSeveralZones) {
    // 2026-03-05 21:07:09.1234567 UTC
    const auto when = utc(2026, 3, 5, 21, 7, 9, 123456);
    struct Case {
        const char* zone;
        const char* pattern;
        const char* expected;
    };
    // The zone strings follow POSIX, where a positive offset lies west of Greenwich: "<+03>-3" is
    // UTC+3 and turns 21:07 into 00:07 the next day. A single x drops zero minutes (+03) but keeps
    // others (-0530), and at offset zero X and ZZZZZ give "Z" while xxxxx gives "+00:00".
    const Case cases[] = {
        {"<+03>-3", "dd.MM.yyyy HH:mm", "06.03.2026 00:07"},
        {"<+03>-3", "dd.MM.yyyy", "06.03.2026"},
        {"<+03>-3", "yyyyMMddHHmmss", "20260306000709"},
        {"<+03>-3", "yyyy-MM-dd", "2026-03-06"},
        {"<+03>-3", "yyyyMMdd-HHmm", "20260306-0007"},
        {"<+03>-3", "yyyy-MM-dd'T'HH:mm:ss.SSSSSSSxxxxx", "2026-03-06T00:07:09.1234560+03:00"},
        {"<+03>-3", "yyMMddHHmmss'Z'", "260306000709Z"},
        {"<+03>-3", "d.M.yy H:m:s", "6.3.26 0:7:9"},
        {"<+03>-3", "xx|xxx|x|Z|ZZZZZ|X", "+0300|+03:00|+03|+0300|+03:00|+03"},
        {"<+03>-3", "'o''clock' ''HH''", "o'clock '00'"},
        {"UTC0", "yyyy-MM-dd HH:mm:ss xxxxx X ZZZZZ", "2026-03-05 21:07:09 +00:00 Z Z"},
        {"<-0530>+5:30", "dd.MM.yyyy HH:mm xxx x", "05.03.2026 15:37 -05:30 -0530"},
    };
    for (const auto& c : cases) {
        test::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(QRMatrix::localDate(when, c.pattern), c.expected) << c.zone << " " << c.pattern;
    }
}

TEST(QRMatrix, LocalDateFollowsSummerTimeAndDatesBefore1970) {
    test::ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(QRMatrix::localDate(utc(2026, 1, 15, 12, 0, 0), "HH:mm xxxxx"), "13:00 +01:00");
    EXPECT_EQ(QRMatrix::localDate(utc(2026, 7, 15, 12, 0, 0), "HH:mm xxxxx"), "14:00 +02:00");
    test::ScopedTimeZone utcZone("UTC0");
    // This instant is half a second before 1970, so seconds must round down. Rounding towards zero
    // would give 1970-01-01 00:00:00.
    EXPECT_EQ(QRMatrix::localDate(utc(1969, 12, 31, 23, 59, 59, 500000), "yyyy-MM-dd HH:mm:ss.SS"),
              "1969-12-31 23:59:59.50");
}

}  // namespace
}  // namespace tavremul
