/*
 * Checks certificate expiry reminders from calendar arithmetic up to the background schedule. Day
 * counts feed the rule that decides whether to show a reminder, and a shown one is written to a
 * tab-separated file that later checks read back to stay quiet. The schedule test adds fake clock,
 * reader, certificate and alert hooks, and drives ticks and explicit checks by hand. The fixture
 * gives the tests a support folder and a fixed time zone, on which both the record file and the
 * local days depend.
 */
#include <condition_variable>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "TestPki.h"
#include "TestSupport.h"
#include "foundation/CertificateValidity.h"
#include "foundation/Localization.h"
#include "foundation/X509Cert.h"
#include "smartcard/CertificateReminder.h"

using namespace tavremul;
namespace CR = CertificateReminder;
using CR::TimePoint;

namespace {

// A local wall-clock time in the current zone.
TimePoint local(int y, int m, int d, int h = 12, int mi = 0) {
    ::tzset();
    std::tm p{};
    // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    p.tm_year = y - 1900;
    p.tm_mon = m - 1;
    p.tm_mday = d;
    p.tm_hour = h;
    p.tm_min = mi;
    // A negative value lets mktime work out whether daylight saving time applies; a fixed 0 would
    // shift summer times by an hour.
    p.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&p));
}

class Reminders : public ::testing::Test {
protected:
    test::ScopedSupportFolder support;
    test::ScopedTimeZone tz{"Europe/Berlin"};  // a zone with daylight saving time

    // Gives the raw bytes of the record file, so the tests pin tabs, line ends and order, not just
    // the parsed records.
    std::string file() { return test::readText(support.folder() / "certificate-reminders.tsv"); }
};

}  // namespace

TEST_F(Reminders, DaysAreCalendarDaysAcrossDstAndMonthEnds) {
    struct Case {
        TimePoint expiry, today;
        int days;
    };
    // Dividing elapsed hours by 24 would fail here: the first pair is 1.5 hours apart yet counts
    // as 1 day, and 35.5 hours would give 1 where two midnights were passed.
    const Case cases[] = {
        {local(2024, 3, 31, 0, 30), local(2024, 3, 30, 23, 0), 1},    // spring forward night
        {local(2024, 4, 1, 0, 30), local(2024, 3, 30, 12, 0), 2},     // only 35.5 hours
        {local(2024, 10, 27, 23, 59), local(2024, 10, 26, 0, 1), 1},  // a 25-hour day between
        {local(2024, 3, 1, 0, 0), local(2024, 1, 31, 23, 59), 30},    // leap February
        {local(2023, 3, 1, 0, 0), local(2023, 1, 31, 23, 59), 29},
        {local(2025, 1, 1, 0, 0), local(2024, 12, 31, 23, 59), 1},  // year end
        {local(2024, 5, 10, 23, 0), local(2024, 5, 10, 1, 0), 0},   // ends later today
        {local(2024, 5, 9, 23, 59), local(2024, 5, 10, 0, 0), -1},  // ended yesterday
        {local(2024, 5, 7, 8, 0), local(2024, 5, 10, 20, 0), -3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CR::daysLeft(c.expiry, c.today), c.days) << CR::dayText(c.expiry);
    EXPECT_EQ(CR::dayText(local(2024, 3, 31, 23, 30)), "2024-03-31");
    // The clocks change on this day, so its midnight lies 22.5 hours before 23:30; subtracting the
    // wall-clock time as a duration would miss it.
    EXPECT_EQ(CR::startOfDay(local(2024, 3, 31, 23, 30)), local(2024, 3, 31, 0, 0));
    EXPECT_EQ(CR::parseDay("2024-03-31"), local(2024, 3, 31, 0, 0));
    // The shape must be exactly four, two and two digits with hyphens. 30 February is refused, not
    // rolled over to 1 March as mktime would do, and the years 7559 and 0001 are refused although
    // their shape is right.
    for (const char* bad : {"2024-02-30", "2024-3-31", "24-03-31", "2024-13-01", "2024/03/31",
                            "7559-01-01", "0001-01-01"})
        EXPECT_EQ(CR::parseDay(bad), std::nullopt) << bad;
}

TEST_F(Reminders, ShouldShowRules) {
    const TimePoint today = local(2024, 6, 15, 10);
    const TimePoint yesterday = local(2024, 6, 14, 18);
    // This time is 00:05, before the check at 10:00. It shows that the calendar day counts, not
    // the hours since the last reminder.
    const TimePoint laterToday = local(2024, 6, 15, 0, 5);
    const TimePoint tomorrow = local(2024, 6, 16, 9);
    struct Case {
        int d;
        std::optional<TimePoint> lastShown;
        std::optional<int> lastLeft;
        bool show;
    };
    // A reminder is due when 30 or 14 has been reached since the last one, and daily from 7 days
    // down. With 10 left and 30 recorded, 14 lies between, so it shows; with 13 left and 14
    // recorded, that step was already used. Without a recorded count, 20 days left is enough to
    // show.
    const Case cases[] = {
        {31, std::nullopt, std::nullopt, false},
        {30, std::nullopt, std::nullopt, true},
        {29, yesterday, 30, false},
        {14, yesterday, 15, true},  // 14 crossed
        {10, yesterday, 30, true},  // 14 crossed after weeks away
        {15, yesterday, 31, true},  // 30 crossed
        {13, yesterday, 14, false},
        {7, yesterday, 8, true},    // the last week: every day
        {-5, yesterday, -4, true},  // expired: every day
        {7, laterToday, 8, false},  // never twice a day
        {-5, tomorrow, -4, false},  // a record in the future blocks
        {20, yesterday, std::nullopt, true},
    };
    // 999 only marks an absent count in the failure message.
    for (const Case& c : cases)
        EXPECT_EQ(CR::shouldShow(c.d, today, c.lastShown, c.lastLeft), c.show)
            << "d=" << c.d << " lastLeft=" << c.lastLeft.value_or(999);
}

TEST_F(Reminders, CheckRecordsOncePerDayInTheFileFormat) {
    // From 31 July, 30 June is 31 days away and 1 July is 30, so the first reminder falls on 1
    // July.
    const TimePoint expiry = local(2024, 7, 31, 15);
    // 31 days left: nothing, and no file.
    EXPECT_EQ(CR::check("ab01", expiry, "", local(2024, 6, 30)), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(CR::recordFile()));
    // One day is left, which would call for a reminder, but a certificate without a serial gets
    // neither a text nor a record.
    EXPECT_EQ(CR::check("", expiry, "", local(2024, 7, 30)), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(CR::recordFile()));

    auto first = CR::check("ab01", expiry, "Ayşe Yılmaz", local(2024, 7, 1, 8));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, localizedFormat("core_cert_reminder_days_owner", std::string("Ayşe Yılmaz"),
                                      std::string("31.07.2024"), std::string("30")));
    // The serial was passed in lower case and is stored in upper case, so the calls below with
    // "AB01" meet the same record.
    EXPECT_EQ(file(), "AB01\t2024-07-01\t30\n");
    EXPECT_EQ(CR::check("AB01", expiry, "", local(2024, 7, 1, 23)), std::nullopt);  // same day
    EXPECT_EQ(CR::check("AB01", expiry, "", local(2024, 7, 2)), std::nullopt);      // 29
    EXPECT_TRUE(CR::check("AB01", expiry, "", local(2024, 7, 17)));                 // 14
    EXPECT_EQ(CR::check("AB01", expiry, "", local(2024, 7, 18)), std::nullopt);
    EXPECT_TRUE(CR::check("C3", local(2024, 7, 20), "", local(2024, 7, 18)));  // 2 days
    EXPECT_EQ(file(), "AB01\t2024-07-17\t14\nC3\t2024-07-18\t2\n");
    // 24 July is 7 days before expiry and 31 July is 0, so each of these eight days brings a
    // reminder.
    for (int day = 24; day <= 31; ++day)
        EXPECT_TRUE(CR::check("AB01", expiry, "", local(2024, 7, day))) << day;
    EXPECT_EQ(CR::check("AB01", expiry, "", local(2024, 7, 31, 22)), std::nullopt);
    auto expired = CR::check("AB01", expiry, "", local(2024, 8, 3));
    ASSERT_TRUE(expired);
    EXPECT_EQ(*expired, localizedFormat("core_cert_reminder_expired", std::string(),
                                        std::string("31.07.2024")));
    // Updating AB01 keeps the line of C3, and the count goes negative once the certificate has
    // expired.
    EXPECT_EQ(file(), "AB01\t2024-08-03\t-3\nC3\t2024-07-18\t2\n");
}

TEST_F(Reminders, RecordFileReading) {
    // The file is written directly here, without a check that would have created the folder.
    std::filesystem::create_directories(support.folder());
    const auto path = CR::recordFile();
    // A line counts only with exactly three fields, a real date and a whole number. A leading plus
    // sign and a missing line end after the last record are accepted.
    test::writeFile(path, std::string("ab01\t2024-07-10\t+5\n"
                                      "\n"
                                      "TWO\t2024-07-10\n"
                                      "FOUR\t2024-07-10\t3\textra\n"
                                      "BADDATE\t2024-02-31\t3\n"
                                      "BADNUM\t2024-07-10\t3x\n"
                                      "EMPTYNUM\t2024-07-10\t\n"
                                      "AB01\t2024-07-11\t4\n"
                                      "FF\t2099-01-01\t-2"));
    // Two records remain from nine lines: both ab01 lines fall together under the upper-case
    // serial, and FF is the other.
    auto records = CR::read();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records["AB01"], (CR::Record{local(2024, 7, 11, 0), 4}));  // later line wins
    EXPECT_EQ(records["FF"].daysLeft, -2);
    // The lower-case serial of the file is the same certificate: already reminded that day.
    EXPECT_EQ(CR::check("Ab01", local(2024, 7, 14), "", local(2024, 7, 11, 20)), std::nullopt);
    // A record in the future blocks until its day has passed; bad lines vanish at the next write.
    EXPECT_EQ(CR::check("ff", local(2024, 7, 1), "", local(2024, 7, 20)), std::nullopt);
    // Two days are left and the last reminder was the day before, so the check shows one and
    // rewrites the file. The rewrite also gives the last line its line end.
    EXPECT_TRUE(CR::check("AB01", local(2024, 7, 14), "", local(2024, 7, 12)));
    EXPECT_EQ(file(), "AB01\t2024-07-12\t2\nFF\t2099-01-01\t-2\n");

    // Carriage-return line ends: no records at all.
    test::writeFile(path, std::string("AB01\t2024-07-12\t2\r\nFF\t2099-01-01\t-2\r\n"));
    EXPECT_TRUE(CR::read().empty());
    // Not UTF-8: empty.
    test::writeFile(path, std::string("AB01\t2024-07-12\t2\n\xFF\n"));
    // One invalid byte discards the whole file, including the well-formed line before it.
    EXPECT_TRUE(CR::read().empty());
}

TEST_F(Reminders, TextKeys) {
    const TimePoint expiry = local(2024, 2, 5, 23, 30);
    EXPECT_EQ(CR::text(0, expiry, ""), localizedFormat("core_cert_reminder_today", std::string(),
                                                       std::string("05.02.2024")));
    EXPECT_EQ(CR::text(0, expiry, "Ali"),
              localizedFormat("core_cert_reminder_today_owner", std::string("Ali"),
                              std::string("05.02.2024")));
    EXPECT_EQ(CR::text(-3, expiry, "Ali"),
              localizedFormat("core_cert_reminder_expired_owner", std::string("Ali"),
                              std::string("05.02.2024")));
    const std::string days = CR::text(12, expiry, "");
    EXPECT_EQ(days, localizedFormat("core_cert_reminder_days", std::string(),
                                    std::string("05.02.2024"), std::string("12")));
    // The comparison above formats both sides with the same function, so these checks prove
    // separately that the values reach the text and that no placeholder is left.
    EXPECT_NE(days.find("12"), std::string::npos);
    EXPECT_NE(days.find("05.02.2024"), std::string::npos);
    EXPECT_EQ(days.find('%'), std::string::npos);
}

TEST_F(Reminders, ScheduleReadsTheCardAndAlertsOncePerDay) {
    const auto& pki = test::TestPki::shared();
    const Bytes der = test::readFile(pki.rsaSigner.certDer);
    // All times below are taken from the certificate's own end date, so the test doesn't depend on
    // when it runs or when the test certificate was made.
    const TimePoint notAfter = SignatureVerifier::validity(X509Cert(der)).second;

    // Guards the alerts list, since the last alert comes from the worker thread while the test
    // thread waits for it.
    std::mutex mutex;
    std::condition_variable alerted;
    std::vector<std::pair<std::string, std::string>> alerts;
    TimePoint now = notAfter - std::chrono::hours(24 * 10);
    std::vector<ReaderState> readers;
    int certificateReads = 0;
    bool certificateFails = false;

    // The hooks capture the locals above by reference. Those must be declared before the schedule,
    // so that they outlive it and its worker.
    CertificateReminderSchedule::Hooks hooks;
    hooks.now = [&] { return now; };
    hooks.readers = [&] { return readers; };
    hooks.certificate = [&] {
        ++certificateReads;
        if (certificateFails) throw std::runtime_error("no card");
        return der;
    };
    hooks.alert = [&](const std::string& title, const std::string& text) {
        std::scoped_lock lock(mutex);
        alerts.emplace_back(title, text);
        alerted.notify_all();
    };
    // Both durations are far longer than the test, so the checks come from the calls below and not
    // from a timer.
    CertificateReminderSchedule schedule(hooks, std::chrono::hours(1), std::chrono::hours(1));

    // No card: nothing happens and nothing is recorded as checked.
    EXPECT_FALSE(schedule.checkNow());
    EXPECT_FALSE(schedule.runCheck());
    EXPECT_EQ(certificateReads, 0);
    EXPECT_EQ(schedule.lastCheck(), std::nullopt);

    readers = {{"R", true, "3B", false}};
    certificateFails = true;
    // The exception from the certificate hook does not escape: the check returns false and leaves
    // the last check unset.
    EXPECT_FALSE(schedule.runCheck());
    EXPECT_EQ(schedule.lastCheck(), std::nullopt);  // the next tick tries again
    certificateFails = false;

    // The tick runs its check on the calling thread, which is why the alert can be counted right
    // after it.
    schedule.tick();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, localizedFormat("app_cert_reminder_title"));
    EXPECT_NE(alerts[0].second.find("10"), std::string::npos) << alerts[0].second;
    EXPECT_EQ(schedule.lastCheck(), now);
    const int reads = certificateReads;
    schedule.tick();  // checked today already: the tick does nothing
    // An unchanged read count shows that the tick stopped before touching the card, not just that
    // it raised no alert.
    EXPECT_EQ(certificateReads, reads);

    // The record file keeps the same day from alerting twice even for an explicit check.
    EXPECT_TRUE(schedule.runCheck());
    EXPECT_EQ(alerts.size(), 1u);

    // The next day the tick checks again; the last week means another reminder. A card
    // insertion asks the worker for a check; wait for its alert with a deadline.
    now += std::chrono::hours(24 * 4);
    // Set the clock before this call, because the worker reads it through the hook. Ten days less
    // four leaves 6, inside the daily range.
    EXPECT_TRUE(schedule.checkNow());
    // Declared after the schedule, the lock is released before the schedule is destroyed, so a
    // worker that still needs the mutex can finish.
    std::unique_lock lock(mutex);
    // The predicate also covers an alert that arrived before the wait began, which a bare wait
    // would miss, and it filters out spurious wakeups.
    ASSERT_TRUE(
        alerted.wait_for(lock, std::chrono::seconds(20), [&] { return alerts.size() == 2; }));
    // The spaces around 6 keep a digit of the expiry date from matching.
    EXPECT_NE(alerts[1].second.find(" 6 "), std::string::npos) << alerts[1].second;
}
