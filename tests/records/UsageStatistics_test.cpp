/*
 * Tests the usage counters, a map from keys to 64-bit numbers kept in memory and in a text file
 * with one key=value line each. The parse, tick and category tests call functions that need no
 * file; the others prepare the file or count with increment, then look at the values and the
 * file's text. The map is shared by the process and read once, so the fixture resets it around
 * each test and a prepared file must be written before the first read. Loading adds an install
 * stamp where none is present, so prepared files carry a kurulum line wherever the exact text is
 * compared.
 */
#include "records/UsageStatistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using U = UsageStatistics;

// 719162 days from 1 January of year 1 to 1970, times 864000000000 ticks of 100 ns a day.
constexpr std::int64_t ticksAt1970 = 621355968000000000LL;

system_clock::time_point statisticsUtc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year{y} / month{m} / day{d}) + hours{hh} + minutes{mm} + seconds{ss};
}

// Every test starts with an empty support folder and counters not yet loaded.
class UsageStatisticsTest : public testing::Test {
protected:
    UsageStatisticsTest() { U::resetForTesting(); }
    ~UsageStatisticsTest() override { U::resetForTesting(); }

    void writeStatistics(const std::string& text) {
        fs::create_directories(support.folder());
        test::writeFile(U::file(), text);
    }

    test::ScopedSupportFolder support;
};

TEST_F(UsageStatisticsTest, TheFirstReadCreatesTheFileWithTheInstallStamp) {
    test::ScopedTimeZone tz("<+03>-3");
    // The two readings enclose the stamp, which is taken while value() finds no file. They need
    // the same zone as the stamp, because ticks count local time.
    const std::int64_t before = U::ticks(system_clock::now());
    EXPECT_EQ(U::value("pdf"), 0);
    const std::int64_t after = U::ticks(system_clock::now());
    EXPECT_EQ(U::file(), support.folder() / "istatistik.dat");

    const std::string text = test::readText(U::file());
    ASSERT_EQ(text.rfind("kurulum=", 0), 0u) << text;
    ASSERT_EQ(text.back(), '\n');
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    const std::int64_t stamp = std::stoll(text.substr(8));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(U::value("kurulum"), stamp);
    EXPECT_LE(abs(U::installDate() - system_clock::now()), minutes(1));
}

TEST(UsageStatisticsTicks, AreLocalWallClockHundredNanosecondsSinceYearOne) {
    {
        test::ScopedTimeZone tz("UTC0");
        EXPECT_EQ(U::ticks(system_clock::time_point{}), ticksAt1970);
        // 1234567 ns are 12345 whole ticks; the remaining 67 ns are cut.
        EXPECT_EQ(U::ticks(system_clock::time_point{} + nanoseconds(1234567)), ticksAt1970 + 12345);
    }
    {
        // 09:00 UTC is 12:00 at +03: the ticks of 2024-03-05 12:00 whatever the instant.
        test::ScopedTimeZone tz("<+03>-3");
        EXPECT_EQ(U::ticks(statisticsUtc(2024, 3, 5, 9, 0, 0)), 638452368000000000LL);
    }
    {
        test::ScopedTimeZone tz("<-05>5");
        EXPECT_EQ(U::ticks(statisticsUtc(2024, 3, 5, 17, 0, 0)), 638452368000000000LL);
    }
}

TEST_F(UsageStatisticsTest, TheInstallStampKeepsWallClockTimeAcrossZones) {
    writeStatistics("kurulum=638452368000000000\n");  // 2024-03-05 12:00 local
    {
        test::ScopedTimeZone tz("<+03>-3");
        // The stamp has no zone, so it is turned into an instant with the zone in force at the
        // call. Nothing is reset between the two blocks, and 12:00 still gives 09:00 UTC here and
        // 17:00 UTC in the next.
        EXPECT_EQ(U::installDate(), statisticsUtc(2024, 3, 5, 9, 0, 0));
    }
    {
        test::ScopedTimeZone tz("<-05>5");
        EXPECT_EQ(U::installDate(), statisticsUtc(2024, 3, 5, 17, 0, 0));
    }
}

TEST_F(UsageStatisticsTest, AnInstallStampOfZeroOrBelowMeansNow) {
    for (const char* stamp : {"0", "-5"}) {
        SCOPED_TRACE(stamp);
        U::resetForTesting();
        writeStatistics(std::string("kurulum=") + stamp + "\n");
        EXPECT_LE(abs(U::installDate() - system_clock::now()), minutes(1));
        // The stamp is present, so it is not replaced.
        EXPECT_EQ(test::readText(U::file()), std::string("kurulum=") + stamp + "\n");
    }
}

TEST(UsageStatisticsParse, KeepsWholeIntegerLinesAndDropsTheRest) {
    // Besides a line feed, a line ends at a carriage return, a vertical tab, a form feed and at
    // U+0085, U+2028 and U+2029, given here as UTF-8 bytes. Numbers must be whole and fit 64 bits:
    // +7 is accepted, 1.5 and +-1 are not, and the smallest 64-bit value passes while the one
    // below it is dropped.
    const std::string text =
        " PDF \t=  5 \n"
        "=3\n"
        "esittir yok\n"
        "word=\n"
        "excel=abc\n"
        "sunum=99999999999999999999\n"
        "sunum2=-9223372036854775809\n"
        "resim=+7\r\n"
        "arsiv=-2\r"
        "en-kucuk=-9223372036854775808\v"
        "diger=1.5\f"
        "erecete=4\xC2\x85"
        "tavsiye=3\xE2\x80\xA8"
        "dogrulama=1\xE2\x80\xA9"
        "bozuk\xFF=1\n"
        "Özel=8\n"
        "artı=+-1\n"
        "ARSIV = 6";  // a later line wins; no final line feed
    // A dropped line leaves no key behind, not even with a zero.
    const std::map<std::string, std::int64_t> expected = {
        {"pdf", 5},       {"resim", 7},
        {"arsiv", 6},     {"en-kucuk", std::numeric_limits<std::int64_t>::min()},
        {"erecete", 4},   {"tavsiye", 3},
        {"dogrulama", 1}, {"Özel", 8},  // only ASCII letters are folded
    };
    EXPECT_EQ(U::parse(text), expected);
}

TEST_F(UsageStatisticsTest, WritesTheWholeMapBackInLowerCaseWithoutBlanks) {
    writeStatistics(" PDF = 5\nword=1\nbilinmeyen=4\nkurulum=638452368000000000\nbozuk=x\n");
    U::increment("pdf");
    // Keys come out sorted. The unknown key bilinmeyen is kept, while bozuk, whose value is no
    // number, is gone from the file after this write.
    EXPECT_EQ(test::readText(U::file()),
              "bilinmeyen=4\nkurulum=638452368000000000\npdf=6\nword=1\n");
}

TEST_F(UsageStatisticsTest, KeysDifferingInCaseAreOneCounter) {
    U::increment("Word");
    U::increment("Word");
    U::increment("WORD", 3);
    EXPECT_EQ(U::value("word"), 5);
    EXPECT_EQ(U::value("wOrD"), 5);
    // Under a Turkish locale "I" must still fold to "i".
    U::increment("DIGER");
    EXPECT_EQ(U::value("diger"), 1);
}

// The plan page reads its two package flags through flag(): a stored non-zero value is true, a
// stored zero false, an absent key its default; keys fold like counters.
TEST_F(UsageStatisticsTest, FlagsAreCountersReadAsYesOrNo) {
    writeStatistics("abone_kurumsal=0\nABONE_BIREYSEL=2\neksi=-1\nkurulum=1\n");
    // For the stored keys the default passed is the opposite of the expected result, so falling
    // back to it would fail.
    EXPECT_FALSE(U::flag("abone_kurumsal", true));
    EXPECT_TRUE(U::flag("abone_bireysel", false));
    EXPECT_TRUE(U::flag("Abone_Bireysel", false));
    EXPECT_TRUE(U::flag("eksi", false));
    EXPECT_TRUE(U::flag("yok", true));
    EXPECT_FALSE(U::flag("yok", false));
    // Reading a flag writes nothing.
    EXPECT_EQ(test::readText(U::file()),
              "abone_kurumsal=0\nABONE_BIREYSEL=2\neksi=-1\nkurulum=1\n");
}

TEST_F(UsageStatisticsTest, QuotaCountsTheDocumentCategoriesAndVerifications) {
    writeStatistics("pdf=3\nword=2\ndogrulama=4\nerecete=10\ntavsiye=1\nkurulum=1\n");
    // 3 + 2 + 4; the counters erecete and tavsiye stay out.
    EXPECT_EQ(U::quotaUsed(), 9);
    U::increment("diger", 2);
    EXPECT_EQ(U::quotaUsed(), 11);
}

TEST_F(UsageStatisticsTest, ACounterStopsAtTheEndOfTheRange) {
    writeStatistics("pdf=9223372036854775806\nkurulum=1\n");
    // The start is one below the maximum, so adding 5 would overflow a signed number; the counter
    // takes the maximum instead.
    U::increment("pdf", 5);
    EXPECT_EQ(U::value("pdf"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(test::readText(U::file()), "kurulum=1\npdf=9223372036854775807\n");
}

TEST_F(UsageStatisticsTest, AFailedWriteKeepsTheCountsInMemory) {
    test::writeFile(support.folder(), std::string("engel"));  // no support folder possible
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(U::increment("pdf"));
    EXPECT_NO_THROW(U::increment("pdf"));
    // The failure is silent, with no exception and no message. The second increment still builds
    // on the first, from the count in memory.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(U::value("pdf"), 2);
}

TEST_F(UsageStatisticsTest, TheFileIsReadOncePerProcess) {
    U::increment("pdf");
    writeStatistics("pdf=100\nkurulum=1\n");
    EXPECT_EQ(U::value("pdf"), 1);
}

TEST_F(UsageStatisticsTest, ConcurrentIncrementsLoseNothing) {
    constexpr int threads = 8, perThread = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            // Odd threads count pdf and even ones Dogrulama, four threads each, so each counter
            // must reach 4 * 25 = 100.
            for (int i = 0; i < perThread; ++i) U::increment(t % 2 ? "pdf" : "Dogrulama");
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(U::value("pdf"), threads / 2 * perThread);
    EXPECT_EQ(U::value("dogrulama"), threads / 2 * perThread);
    U::resetForTesting();  // and as a fresh process reads them
    // Both counters belong to the quota, so the file must give 200.
    EXPECT_EQ(U::quotaUsed(), threads * perThread);
}

TEST(UsageStatisticsCategory, MapsTheLastExtensionOfTheLastComponent) {
    // What follows the last point of the file name decides, without regard to case: archive.tar.gz
    // goes by gz. A missing, empty or unknown extension gives diger.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/archive.tar.gz", "arsiv"},
        {"/home/u/photo.JPEG", "resim"},
        {"/home/u/data.csv", "excel"},
        {"/home/u/Belge.PDF", "pdf"},
        {"/home/u/rapor.docx", "word"},
        {"/home/u/sunum.odp", "sunum"},
        {"/home/u/resim.HEIC", "resim"},
        {"/home/u/paket.7z", "arsiv"},
        {"/home/u/Makefile", "diger"},
        {"/home/u/klasör.pdf/README", "diger"},  // the point is in a folder's name
        {"/home/u/nokta.", "diger"},
        {"/home/u/dosya.xml", "diger"},
        {"/home/u/DİLEKÇE.ODT", "word"},
        {"belge.Xlsx", "excel"},
        {"", "diger"},
    };
    for (const auto& [path, key] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(U::category(path), key);
    }
}

}  // namespace
}  // namespace tavremul
