/*
 * Tests the signing history from its date texts up to its file and its observers. The date tests
 * move fixed instants through several time zones, the coding tests pass JSON text through decode
 * and encode without a file, and the store tests change the list in a temporary support folder and
 * compare what is in memory with the parsed file. The history is one static list for the whole
 * process, read from disk once, so the fixture resets it around each test, and a test resets it
 * again where it wants the file reread.
 */
#include "records/SigningHistory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Debris.h"
#include "TestSupport.h"
#include "foundation/Error.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using H = SigningHistory;
using nlohmann::json;

// In a POSIX TZ text the number is what must be added to local time to get UTC, so its sign is the
// reverse of the usual one: <+03>-3 is three hours ahead of UTC. The part in angle brackets is
// just the zone's name.
constexpr const char* plus3 = "<+03>-3";
constexpr const char* minus5 = "<-05>5";
constexpr const char* minus0330 = "<-0330>3:30";

// Goes through sys_days and not through the C library's local time, so the zone a test has set
// does not shift the expected values. The cast cuts a fraction down to the clock's own tick.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss,
                             nanoseconds fraction = {}) {
    return sys_days(year{y} / month{m} / day{d}) + hours{hh} + minutes{mm} + seconds{ss} +
           duration_cast<system_clock::duration>(fraction);
}

// The default time is the epoch, a fixed value, so two calls with the same name compare equal and
// the entry also survives the file's millisecond precision. Tests rely on this to compare whole
// entries.
H::Entry entry(const std::string& name, system_clock::time_point time = {},
               const std::string& route = "elle") {
    H::Entry e;
    e.time = time;
    e.source = "/home/ayşe/Belgeler/" + name + ".pdf";
    e.output = "/home/ayşe/Belgeler/" + name + "_imzali.pdf";
    e.format = "core_format_pdf_embedded";
    e.route = route;
    return e;
}

// Every test starts with an empty support folder and a history not yet loaded.
class SigningHistoryTest : public testing::Test {
protected:
    SigningHistoryTest() { H::resetForTesting(); }
    ~SigningHistoryTest() override { H::resetForTesting(); }

    // Replaces the file without the history knowing. The text is noticed only if the list has not
    // been loaded since the last reset, so call this before entries() or add().
    void writeHistory(const std::string& text) {
        fs::create_directories(support.folder());
        test::writeFile(H::fileURL(), text);
    }
    json fileJson() { return json::parse(test::readText(H::fileURL())); }

    test::ScopedSupportFolder support;
};

// -------------------------------------------------------------------------------------------------
// Dates

TEST(DotNetDate, FormatsSevenFractionDigitsAndTheCurrentOffset) {
    // The 987 microseconds are there to be dropped: the text carries milliseconds, cut and not
    // rounded, so .123987 becomes .1230000, with four zeros to fill the seven digits.
    const auto t = utc(2024, 3, 5, 11, 7, 9, milliseconds(123) + microseconds(987));
    {
        test::ScopedTimeZone tz(plus3);
        EXPECT_EQ(DotNetDate::format(t), "2024-03-05T14:07:09.1230000+03:00");
    }
    {
        test::ScopedTimeZone tz("UTC0");
        EXPECT_EQ(DotNetDate::format(t), "2024-03-05T11:07:09.1230000+00:00");
        // Before 1970 the milliseconds still count forward within the second.
        EXPECT_EQ(DotNetDate::format(system_clock::time_point{} - milliseconds(500)),
                  "1969-12-31T23:59:59.5000000+00:00");
    }
    {
        test::ScopedTimeZone tz(minus0330);
        EXPECT_EQ(DotNetDate::format(t), "2024-03-05T07:37:09.1230000-03:30");
    }
}

TEST(DotNetDate, ParsesTheAcceptedFormsAndRefusesTheRest) {
    // At +03 a text without an offset and a text in UTC can name the same instant: 14:07:09 and
    // 11:07:09Z both give base.
    test::ScopedTimeZone tz(plus3);
    const auto base = utc(2024, 3, 5, 11, 7, 9);
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> expected;
    };
    // Fraction digits are read as a decimal fraction of a second down to nanoseconds: .1234567 is
    // 123456700 ns, .5 is 500 ms, and digits after the ninth are dropped. A 64-bit count of
    // nanoseconds from 1970 ends in 2262, so the year 9999 is refused although its fields are
    // valid.
    const Case cases[] = {
        {"2024-03-05T11:07:09.1234567Z", base + nanoseconds(123456700)},
        {"2024-03-05T14:07:09+03:00", base},
        {"2024-03-05T14:07:09.1230000+03:00", base + milliseconds(123)},
        {" \t2024-03-05T06:07:09-05:00\t ", base},
        {"2024-03-05T14:07:09", base},                        // current zone (+03)
        {"2024-03-05T14:07:09.5", base + milliseconds(500)},  // fraction, current zone
        {"2024-03-05T11:07:09.Z", base},                      // a point without digits
        {"2024-03-05T11:07:09.123456789123Z", base + nanoseconds(123456789)},
        {"2024-03-05T14:07:09+03-00", base},  // fourth character ignored
        {"2024-03-05T14:07:09+19:00", base},  // no such zone: current one
        {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
        {"2024-03-05T14:07:09+0300", std::nullopt},  // compact offset
        {"2024-03-05T14:07:0", std::nullopt},        // 18 characters
        {"", std::nullopt},
        {"2024-03-05 14:07:09Z", std::nullopt},
        {"2024-03-05T14:07:09z", std::nullopt},
        {"2024-03-05T14:07:09+0a:00", std::nullopt},
        {"2024-03-05T14:07:09 +03:00", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-03-05T24:00:00Z", std::nullopt},
        {"2024-03-05T14:60:00Z", std::nullopt},
        {"2024-3-05T14:07:09+03:00", std::nullopt},
        {"9999-12-31T00:00:00Z", std::nullopt},  // beyond the clock's range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DotNetDate::parse(c.text), c.expected);
    }
}

TEST(DotNetDate, WrittenTextsReadBackToTheSameInstantInAnyLaterZone) {
    // All of these are whole milliseconds, because format drops anything finer and the round trip
    // could not return it.
    const system_clock::time_point times[] = {
        utc(2024, 3, 5, 11, 7, 9, milliseconds(123)),
        utc(2024, 7, 1, 0, 0, 0),  // summer, for zones with daylight saving
        utc(1999, 12, 31, 23, 59, 59, milliseconds(999)),
        system_clock::time_point{} - milliseconds(1),
    };
    // The last zone has daylight saving from the last Sunday of March to the last Sunday of
    // October: the July instant is written with +02:00 there and the March one with +01:00.
    const char* zones[] = {"UTC0", plus3, minus5, minus0330, "CET-1CEST,M3.5.0,M10.5.0/3"};
    for (const char* writeZone : zones) {
        for (const auto& t : times) {
            std::string text;
            {
                test::ScopedTimeZone tz(writeZone);
                text = DotNetDate::format(t);
            }
            for (const char* readZone : zones) {
                test::ScopedTimeZone tz(readZone);
                SCOPED_TRACE(text + " read in " + readZone);
                EXPECT_EQ(DotNetDate::parse(text), t);
            }
        }
    }
}

// -------------------------------------------------------------------------------------------------
// The file's mapping

TEST(SigningHistoryCoding, MissingNullAndUnreadableValuesTakeTheDefaults) {
    test::ScopedTimeZone tz(plus3);
    const auto entries = H::decode(R"([
        {"Yol": "klasor", "Bicim": "core_format_detached", "Cikti": "/o.p7s",
         "Kaynak": "/a.docx", "Zaman": "2024-03-05T14:07:09+03:00", "Fazla": [1, 2]},
        {"Zaman": "2024-03-05T14:07:09+0300", "Kaynak": "/b.pdf"},
        {"Zaman": "2024-03-05", "Cikti": null},
        {"Zaman": null, "Yol": null},
        {}
    ])");
    ASSERT_EQ(entries.size(), 5u);
    H::Entry first;
    first.time = utc(2024, 3, 5, 11, 7, 9);
    first.source = "/a.docx";
    first.output = "/o.p7s";
    first.format = "core_format_detached";
    first.route = "klasor";
    EXPECT_EQ(entries[0], first);
    // An unreadable date costs the entry its time alone: the time falls back to the epoch and the
    // source is still taken.
    EXPECT_EQ(entries[1].time, system_clock::time_point{});
    EXPECT_EQ(entries[1].source, "/b.pdf");
    EXPECT_EQ(entries[1].output, "");
    EXPECT_EQ(entries[1].route, "elle");
    for (std::size_t i = 2; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].time, system_clock::time_point{});
        EXPECT_EQ(entries[i].output, "");
        EXPECT_EQ(entries[i].route, "elle");
    }
}

// The whole list is refused for one bad element, even after a good one. decode tolerates a text
// that is no date, but not a number, a boolean or an array where text belongs.
TEST(SigningHistoryCoding, AnythingButAnArrayOfObjectsWithTextValuesFails) {
    const char* bad[] = {
        "",
        "bozuk",
        R"({"Zaman": "2024-03-05T14:07:09Z"})",
        R"([{"Kaynak": 5}])",
        R"([{"Zaman": 1709629200}])",
        R"([{"Yol": true}])",
        R"([{"Cikti": ["/o.pdf"]}])",
        R"([{"Kaynak": "/a.pdf"}, "ikinci"])",
        R"([{"Kaynak": "/a.pdf"})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Syntax errors must arrive as Error too, so an exception of the JSON library may not pass
        // through unconverted.
        EXPECT_THROW(H::decode(text), Error);
    }
}

TEST(SigningHistoryCoding, WritesAllFiveKeysWithTheDateTextAndReadsBack) {
    test::ScopedTimeZone tz(plus3);
    H::Entry e = entry("rapor", utc(2024, 3, 5, 11, 7, 9, milliseconds(123)), "klasor");
    e.source = "/tmp/\"tırnak\"\\ve\nsatır.pdf";
    e.output.clear();
    const std::string text = H::encode({e});
    const json parsed = json::parse(text);
    ASSERT_TRUE(parsed.is_array());
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].size(), 5u);
    EXPECT_EQ(parsed[0]["Zaman"], "2024-03-05T14:07:09.1230000+03:00");
    EXPECT_EQ(parsed[0]["Kaynak"], e.source);
    EXPECT_EQ(parsed[0]["Cikti"], "");
    EXPECT_EQ(parsed[0]["Bicim"], "core_format_pdf_embedded");
    EXPECT_EQ(parsed[0]["Yol"], "klasor");
    EXPECT_EQ(H::decode(text), std::vector<H::Entry>{e});
    // An empty history is the text of an empty array. Empty text would not do, because decode
    // refuses it.
    EXPECT_EQ(json::parse(H::encode({})), json::array());
}

// -------------------------------------------------------------------------------------------------
// The store

TEST_F(SigningHistoryTest, NoFileIsAnEmptyHistorySilently) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(H::entries().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(H::fileURL(), support.folder() / "gecmis.json");
    EXPECT_FALSE(fs::exists(H::fileURL()));
}

TEST_F(SigningHistoryTest, AddsNewestFirstAndKeepsTheFileInStep) {
    test::ScopedTimeZone tz(plus3);
    H::add(entry("bir", utc(2024, 3, 5, 11, 0, 0)));
    H::add(entry("iki", utc(2024, 3, 5, 12, 0, 0), "klasor"));
    H::add(H::makeEntry("/b/üç.odt", "/b/üç_imzali.odt", "core_format_odf", "elle"));

    const auto entries = H::entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].source, "/b/üç.odt");
    EXPECT_EQ(entries[1], entry("iki", utc(2024, 3, 5, 12, 0, 0), "klasor"));
    EXPECT_EQ(entries[2], entry("bir", utc(2024, 3, 5, 11, 0, 0)));
    EXPECT_LE(system_clock::now() - entries[0].time, minutes(1));

    const json file = fileJson();
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[1]["Zaman"], "2024-03-05T15:00:00.0000000+03:00");
    EXPECT_EQ(file[1]["Kaynak"], "/home/ayşe/Belgeler/iki.pdf");
    EXPECT_EQ(file[1]["Yol"], "klasor");
    EXPECT_EQ(file[2]["Kaynak"], "/home/ayşe/Belgeler/bir.pdf");
    EXPECT_EQ(fs::status(H::fileURL()).permissions() & fs::perms::others_read, fs::perms::none);

    // A fresh process reads the same list back (times to the millisecond).
    H::resetForTesting();
    auto reread = H::entries();
    ASSERT_EQ(reread.size(), 3u);
    // The first entry's time came from the clock and may be finer than a millisecond; the file has
    // cut it, so floor gives the expected value.
    EXPECT_EQ(reread[0].time, floor<milliseconds>(entries[0].time));
    reread[0].time = entries[0].time;
    EXPECT_EQ(reread, entries);
}

TEST_F(SigningHistoryTest, TheFiveHundredAndFirstEntryDropsTheOldest) {
    std::vector<H::Entry> full;
    // Counts down because the list is stored newest first: belge500 is at the front and belge1,
    // the oldest, at the end.
    for (int i = 500; i >= 1; --i) full.push_back(entry("belge" + std::to_string(i)));
    // Writing the full list at once replaces 500 calls of add, and it makes the add below load the
    // file before it changes the list.
    writeHistory(H::encode(full));

    H::add(entry("yeni"));
    const auto entries = H::entries();
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front(), entry("yeni"));
    EXPECT_EQ(entries[1], entry("belge500"));
    EXPECT_EQ(entries.back(), entry("belge2"));

    const json file = fileJson();
    ASSERT_EQ(file.size(), 500u);
    EXPECT_EQ(file.front()["Kaynak"], entry("yeni").source);
    EXPECT_EQ(file.back()["Kaynak"], entry("belge2").source);
}

TEST_F(SigningHistoryTest, ACorruptFileIsReportedOnceAndReplacedAtTheNextChange) {
    for (const char* text : {"{\"Zaman\": \"x\"}", "[{\"Kaynak\": 5}]", "[{\"Kaynak\":"}) {
        SCOPED_TRACE(text);
        // The previous round has loaded and changed the list, so without this reset the new file
        // would not be read.
        H::resetForTesting();
        writeHistory(text);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(H::entries().empty());
        EXPECT_TRUE(H::entries().empty());  // read once: no second line
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("geçmiş: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(test::readText(H::fileURL()), text);  // untouched until something changes

        H::add(entry("yeni"));
        const json file = fileJson();
        ASSERT_EQ(file.size(), 1u);
        EXPECT_EQ(file[0]["Kaynak"], entry("yeni").source);
    }
}

TEST_F(SigningHistoryTest, AFileThatCannotBeReadIsReportedNotIgnored) {
    // The path exists but cannot be read as a file, which sets this case apart from the missing
    // file that stays silent.
    fs::create_directories(H::fileURL());  // a folder where the file should be
    testing::internal::CaptureStderr();
    EXPECT_TRUE(H::entries().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("geçmiş: ", 0), 0u) << err;
}

TEST_F(SigningHistoryTest, AFailedSaveIsReportedAndTheListKeepsTheNewEntry) {
    // The support folder cannot be created: a file stands in its place.
    test::writeFile(support.folder(), std::string("engel"));
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(H::add(entry("bir")));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("geçmiş: ", 0), 0u) << err;
    EXPECT_EQ(H::entries(), std::vector<H::Entry>{entry("bir")});
}

TEST_F(SigningHistoryTest, TheFileIsReadOncePerProcess) {
    H::add(entry("bir"));
    writeHistory(H::encode({entry("başka")}));
    EXPECT_EQ(H::entries(), std::vector<H::Entry>{entry("bir")});
}

TEST_F(SigningHistoryTest, ClearingWritesAnEmptyArrayAndNotifiesOnce) {
    H::add(entry("bir"));
    std::atomic<int> calls{0};
    const auto id = H::addObserver([&] { ++calls; });
    H::clear();
    H::removeObserver(id);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(fileJson(), json::array());
    EXPECT_TRUE(H::entries().empty());
}

// -------------------------------------------------------------------------------------------------
// Notification and threads

TEST_F(SigningHistoryTest, ObserversRunAfterTheLockIsReleasedAndMayReadTheHistory) {
    std::vector<std::size_t> seen;
    bool lockWasFree = true;
    const auto id = H::addObserver([&] {
        // A lock still held makes the observer skip entries(), so a failure shows up in the check
        // below and not as a deadlock.
        if (H::lock().try_lock())
            H::lock().unlock();
        else
            lockWasFree = false;
        if (lockWasFree) seen.push_back(H::entries().size());
    });
    H::add(entry("bir"));
    H::add(entry("iki"));
    H::removeObserver(id);
    H::add(entry("üç"));
    EXPECT_TRUE(lockWasFree);
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2}));
}

TEST_F(SigningHistoryTest, AnObserverMayRemoveItselfAndAThrowingOneDoesNotStopTheOthers) {
    int selfRemoving = 0, other = 0;
    // Declared before the observer because the lambda reads it by reference: the id is known when
    // addObserver returns, which is before the first add can call the observer.
    H::ObserverId selfId = 0;
    selfId = H::addObserver([&] {
        ++selfRemoving;
        // Removing an observer waits for a call of it on another thread. Here the call is on the
        // same thread, and waiting for it would never end.
        H::removeObserver(selfId);
    });
    // Registered between the other two, so whether observers are called in this order or in
    // reverse, one of them still has its turn after the exception.
    const auto throwingId = H::addObserver([] { throw std::runtime_error("gözlemci"); });
    const auto otherId = H::addObserver([&] { ++other; });
    testing::internal::CaptureStderr();
    H::add(entry("bir"));
    H::add(entry("iki"));
    testing::internal::GetCapturedStderr();
    H::removeObserver(throwingId);
    H::removeObserver(otherId);
    EXPECT_EQ(selfRemoving, 1);
    EXPECT_EQ(other, 2);
}

// The writer's add runs the observer, which blocks until release. Meanwhile the remover asks for
// its removal, and removeObserver may return only when that call has finished. Otherwise an owner
// could destroy what the observer captured while it is still in use.
TEST_F(SigningHistoryTest, RemovingAnObserverWaitsForItsCallOnAnotherThread) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> callFinished{false};
    const auto id = H::addObserver([&, released] {
        entered.set_value();
        released.wait();
        callFinished = true;
    });
    std::thread writer([] { H::add(entry("bir")); });
    entered.get_future().wait();
    std::promise<void> removing;
    auto removingStarted = removing.get_future();
    std::thread remover([&] {
        // This tells only that the removal is about to be called. The release may come before or
        // during its wait, and the check has to hold in both cases.
        removing.set_value();
        H::removeObserver(id);
        EXPECT_TRUE(callFinished.load());
    });
    removingStarted.wait();
    release.set_value();
    remover.join();
    writer.join();
    EXPECT_EQ(H::entries().size(), 1u);
}

TEST_F(SigningHistoryTest, ConcurrentAddsLoseNothing) {
    // 120 adds stay under the limit of 500, so the limit cannot drop an entry.
    constexpr int threads = 8, perThread = 15;
    std::atomic<int> notifications{0};
    const auto id = H::addObserver([&] {
        ++notifications;
        (void)H::entries();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                H::add(entry("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    for (auto& w : workers) w.join();
    // The removal waits for calls still running, so the count is final when it is read.
    H::removeObserver(id);
    EXPECT_EQ(notifications.load(), threads * perThread);

    auto check = [&](const std::vector<std::string>& sources) {
        ASSERT_EQ(sources.size(), std::size_t(threads * perThread));
        EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()).size(), sources.size());
        // Each thread's own entries stay newest first.
        for (int t = 0; t < threads; ++t) {
            int last = perThread;
            for (const auto& s : sources) {
                const std::string prefix = "/home/ayşe/Belgeler/t" + std::to_string(t) + "-";
                if (s.rfind(prefix, 0) != 0) continue;
                const int i = std::stoi(s.substr(prefix.size()));
                EXPECT_LT(i, last);
                last = i;
            }
        }
    };
    std::vector<std::string> inMemory, inFile;
    for (const auto& e : H::entries()) inMemory.push_back(e.source);
    for (const auto& o : fileJson()) inFile.push_back(o["Kaynak"].get<std::string>());
    check(inMemory);
    // The order must match too: a save overtaken by an older one would leave a file that lags
    // behind the list.
    EXPECT_EQ(inFile, inMemory);
}

// A full disk: the entry is kept in memory, the failure is there for the notice (observers are
// told), and the whole list reaches the file at the next chance: a retry once there is room, or
// the next signing.
// A save holds the history's lock through the disk's flushes; the GUI thread's reading of the
// last failure does not wait for it.
TEST_F(SigningHistoryTest, ReadingTheSaveErrorNeverWaitsForTheHistoryLock) {
    std::unique_lock busy(H::lock());
    auto read = std::async(std::launch::async, [] { return H::saveError() == nullptr; });
    const auto status = read.wait_for(std::chrono::seconds(60));
    // Must come before the checks and the end of the test: the destructor of a future from
    // std::async waits for its thread, so a read stuck on the lock would hang the test.
    busy.unlock();
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(read.get());
}

TEST_F(SigningHistoryTest, AnEntryTheFullDiskRefusedIsWrittenOnceThereIsRoom) {
    test::SmallDisk disk(support.dataHome() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    // Moves the support folder onto the small disk, so that the history's saves run out of room
    // there.
    test::ScopedEnv data("XDG_DATA_HOME", disk.path().string());
    // Saved while there is room, so a good file exists that the failed saves must leave intact.
    H::add(entry("bir"));
    ASSERT_FALSE(H::saveError());
    disk.fill();

    std::atomic<int> told{0};
    std::atomic<bool> sawError{false};
    const auto id = H::addObserver([&] {
        ++told;
        if (H::saveError()) sawError = true;
    });
    testing::internal::CaptureStderr();
    H::add(entry("iki"));
    EXPECT_FALSE(H::retrySave());  // still full
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(H::saveError());
    try {
        // Rethrowing the stored exception gives access to its error number. A full disk and an
        // exhausted quota both count as no room; another type of exception would fail the test.
        std::rethrow_exception(H::saveError());
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code().value() == ENOSPC || e.code().value() == EDQUOT) << e.what();
    }
    EXPECT_TRUE(sawError);
    EXPECT_EQ(H::entries(), (std::vector<H::Entry>{entry("iki"), entry("bir")}));
    EXPECT_EQ(fileJson().size(), 1u);
    // Nothing of the failed writes stays on the disk.
    for (const auto& file : fs::directory_iterator(disk.path() / "Tavremul"))
        EXPECT_FALSE(TemporaryNames::ownerOf(file.path().filename().string())) << file.path();

    disk.makeRoom();
    told = 0;
    EXPECT_TRUE(H::retrySave());
    EXPECT_FALSE(H::saveError());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(fileJson().size(), 2u);
    EXPECT_EQ(fileJson()[0]["Kaynak"], entry("iki").source);
    EXPECT_TRUE(H::retrySave());  // nothing pending: nothing to do
    EXPECT_EQ(told, 1);

    // The next signing writes what an earlier failure left only in memory.
    disk.fill();
    testing::internal::CaptureStderr();
    H::add(entry("uc"));
    testing::internal::GetCapturedStderr();
    disk.makeRoom();
    // This save writes the whole list, not just its own entry: bir, iki, uc and dort make four,
    // and its success clears the error that uc left.
    H::add(entry("dort"));
    EXPECT_FALSE(H::saveError());
    EXPECT_EQ(fileJson().size(), 4u);
    H::removeObserver(id);
}

}  // namespace
}  // namespace tavremul
