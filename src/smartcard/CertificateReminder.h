#pragma once

// Warns the user before the signing certificate runs out: first when 30 days or fewer remain,
// again when the count crosses 14, then every day in the last week and after expiry, never more
// than once a calendar day per certificate. What was shown when is kept in
// "certificate-reminders.tsv" in the support folder so the rule survives restarts.
//
// CertificateReminder is the decision and the record file; CertificateReminderSchedule decides
// when to look at the card and hands the reminder to the alert callback the application
// installs. Days are calendar days in the current time zone.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Clock.h"
#include "smartcard/CardMonitor.h"

namespace tavremul {

namespace CertificateReminder {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

struct Record {
    TimePoint day;  // the start of the calendar day the last reminder was shown
    int daysLeft = 0;
    bool operator==(const Record&) const = default;
};

inline constexpr int thresholds[] = {30, 14};

// "certificate-reminders.tsv" in the support folder.
std::filesystem::path recordFile();

// The reminder text when one is due for this certificate today (and records it first), else
// absent. An empty serial gives absent without touching the file.
std::optional<std::string> check(const std::string& serial, TimePoint expiry,
                                 const std::string& owner, TimePoint today);

// Whole calendar days from today's date to the expiry's date (negative after expiry).
int daysLeft(TimePoint expiry, TimePoint today);

bool shouldShow(int daysLeft, TimePoint today, std::optional<TimePoint> lastShown,
                std::optional<int> lastLeft);

// The localized reminder: "..._expired", "..._today" or "..._days", with "_owner" when an owner
// is named; arguments owner, date ("dd.MM.yyyy"), and for the "days" keys the count.
std::string text(int daysLeft, TimePoint expiry, const std::string& owner);

// The record file as a map from upper-case serial; unreadable or missing: empty.
std::map<std::string, Record> read();
// Writes the map (sorted by serial) atomically; failures are ignored.
void write(const std::map<std::string, Record>& records);

// The start of the calendar day of a moment, and its "yyyy-MM-dd" text (current time zone).
TimePoint startOfDay(TimePoint moment);
std::string dayText(TimePoint moment);
std::optional<TimePoint> parseDay(const std::string& text);

}  // namespace CertificateReminder

// When to look at the card: 20 seconds after start(), then hourly while no check has succeeded
// on the current calendar day, and whenever a card is newly inserted (checkNow()).
class CertificateReminderSchedule {
public:
    struct Hooks {
        // The current time.
        WallClock now;
        // The readers as the card monitor last published them.
        std::function<std::vector<ReaderState>()> readers;
        // The card's signing certificate (DER); throws when it cannot be read.
        std::function<Bytes()> certificate;
        // Shows the reminder: the title text and the reminder text. Runs on the schedule's
        // worker; the application hops to its GUI thread and shows a modal alert.
        std::function<void(const std::string& title, const std::string& text)> alert;
    };

    // Missing hooks get the product's: the system clock, CardMonitor::shared(), the card's
    // certificate through Pkcs11, and no alert.
    explicit CertificateReminderSchedule(
        Hooks hooks = {}, std::chrono::milliseconds firstDelay = std::chrono::seconds(20),
        std::chrono::milliseconds interval = std::chrono::hours(1));
    ~CertificateReminderSchedule();
    CertificateReminderSchedule(const CertificateReminderSchedule&) = delete;
    CertificateReminderSchedule& operator=(const CertificateReminderSchedule&) = delete;

    static CertificateReminderSchedule& shared();
    // The product's alert, installed by the application before start().
    void setAlert(std::function<void(const std::string&, const std::string&)> alert);

    // Starts the worker ("tavremul.cert-reminder"): one check after the first delay, then the
    // hourly tick. A second call does nothing.
    void start();

    // Asks for a check on the worker when a reader holds a card; returns false (and does
    // nothing) when none does. Never blocks.
    bool checkNow();

    // The steps the worker runs, callable directly (tests drive them without waiting):
    // the hourly tick (a check unless one succeeded today) ...
    void tick();
    // ... and one check: with a card present, read the certificate and judge it; a shown
    // reminder goes to the alert. True when a certificate was read and judged.
    bool runCheck();

    std::optional<CertificateReminder::TimePoint> lastCheck() const;

private:
    void run();

    Hooks hooks_;
    std::chrono::milliseconds firstDelay_;
    std::chrono::milliseconds interval_;
    mutable std::mutex lock_;  // guards lastCheck_, hooks_.alert and the worker fields
    std::optional<CertificateReminder::TimePoint> lastCheck_;
    std::condition_variable wake_;
    bool started_ = false;
    bool stopping_ = false;
    bool checkRequested_ = false;
    std::thread worker_;
    std::mutex checkLock_;  // one check at a time
};

}  // namespace tavremul
