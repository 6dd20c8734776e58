/*
 * Decides on which days the user is told that the card's certificate is about to expire or has
 * expired, and remembers per serial when that was last done. A check loads the records, compares
 * local calendar days, and stores a new record only when a reminder is due. The schedule runs
 * checks on one worker thread, woken by the first delay, the interval or an explicit request, and
 * passes the resulting text to the alert hook. lock_ guards the schedule's flags, the alert and
 * the last check time, while checkLock_ lets one check run at a time.
 */
#include "smartcard/CertificateReminder.h"

#include <pthread.h>

#include <charconv>
#include <ctime>

#include "foundation/AtomicFile.h"
#include "foundation/Bytes.h"
#include "foundation/CertificateValidity.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "foundation/Utf8.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"
#include "smartcard/CertificateProvider.h"
#include "smartcard/Pkcs11.h"

namespace tavremul {

namespace CertificateReminder {

namespace {

// Held by check() from reading to writing. read() and write() do not take it themselves, so a
// caller that changes records through them has no protection from a check running at the same
// time.
std::mutex& fileLock() {
    static std::mutex m;
    return m;
}

std::tm localParts(TimePoint moment) {
    ::tzset();  // the zone may have changed since the last call (TZ)
    const std::time_t t = Clock::to_time_t(moment);
    std::tm parts{};
    ::localtime_r(&t, &parts);
    return parts;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long dayNumber(long long y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the year and keeps the month formula regular.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 moves day zero from 0000-03-01 to 1970-01-01.
    // For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Numbers whole local days, so a difference counts midnights passed rather than hours, and a 23 or
// 25 hour day at a clock change still counts as one.
long long civilDay(TimePoint moment) {
    const std::tm p = localParts(moment);
    return dayNumber(p.tm_year + 1900LL, static_cast<unsigned>(p.tm_mon + 1),
                     static_cast<unsigned>(p.tm_mday));
}

// The width is a minimum for the digits and leaves out the sign: 7 with width 2 gives 07, -5 with
// width 2 gives -05. Longer numbers are not cut.
void appendNumber(std::string& out, long long value, int width) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value < 0 ? -value : value);
    (void)ec;
    if (value < 0) out += '-';
    for (int pad = width - static_cast<int>(end - buffer); pad > 0; --pad) out += '0';
    out.append(buffer, end);
}

// The sign is taken off by hand because from_chars accepts no leading plus. Spaces, other
// characters and a sign alone are refused, as is a value that does not fit 32 bits.
std::optional<int> parseInteger(const std::string& text) {
    std::string_view s(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::filesystem::path recordFile() {
    return supportFolder() / "certificate-reminders.tsv";
}

TimePoint startOfDay(TimePoint moment) {
    std::tm p = localParts(moment);
    p.tm_hour = 0;
    p.tm_min = 0;
    p.tm_sec = 0;
    // Lets mktime work out whether summer time applies at midnight; on the day of a change it can
    // differ from the moment given.
    p.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&p));
}

std::string dayText(TimePoint moment) {
    const std::tm p = localParts(moment);
    std::string out;
    appendNumber(out, p.tm_year + 1900LL, 4);
    out += '-';
    appendNumber(out, p.tm_mon + 1, 2);
    out += '-';
    appendNumber(out, p.tm_mday, 2);
    return out;
}

std::optional<TimePoint> parseDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // stoi cannot throw here, since each piece was just checked to be digits only.
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    // Years the clock type can hold with room to spare (an edited file may hold any number).
    if (year < 1900 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    std::tm p{};
    p.tm_year = year - 1900;
    p.tm_mon = month - 1;
    p.tm_mday = day;
    p.tm_isdst = -1;
    ::tzset();
    const std::time_t t = std::mktime(&p);
    // An impossible date (31 April) comes back normalised to another day: refuse it.
    if (t == static_cast<std::time_t>(-1) || p.tm_mday != day || p.tm_mon != month - 1)
        return std::nullopt;
    return Clock::from_time_t(t);
}

// Zero on the expiry day and negative after it. An expiry at 00:10 tomorrow gives 1 even when it
// is 23:50 now.
int daysLeft(TimePoint expiry, TimePoint today) {
    return static_cast<int>(civilDay(expiry) - civilDay(today));
}

bool shouldShow(int d, TimePoint today, std::optional<TimePoint> lastShown,
                std::optional<int> lastLeft) {
    if (d > 30) return false;
    // At most one reminder a day. A last day that lies in the future, as after the clock was set
    // back, also keeps it silent.
    if (lastShown && civilDay(*lastShown) >= civilDay(today)) return false;
    if (!lastShown) return true;
    if (d < 8 || !lastLeft) return true;
    // Tests whether a threshold was crossed since the last reminder, not whether today hits one,
    // so days without a check lose nothing. With 20 days left then and 12 now, any threshold from
    // 12 to 19 triggers.
    for (int t : thresholds)
        if (*lastLeft > t && t >= d) return true;
    return false;
}

std::string text(int d, TimePoint expiry, const std::string& owner) {
    const std::tm p = localParts(expiry);
    std::string date;
    appendNumber(date, p.tm_mday, 2);
    date += '.';
    appendNumber(date, p.tm_mon + 1, 2);
    date += '.';
    appendNumber(date, p.tm_year + 1900LL, 4);
    std::string key = d < 0    ? "core_cert_reminder_expired"
                      : d == 0 ? "core_cert_reminder_today"
                               : "core_cert_reminder_days";
    // The owner is passed even when empty, so the date is the second argument for each key.
    if (!owner.empty()) key += "_owner";
    if (d > 0) return localizedFormat(key, owner, date, d);
    return localizedFormat(key, owner, date);
}

std::map<std::string, Record> read() {
    std::map<std::string, Record> records;
    // A file that cannot be read within the limit of 16 << 20 bytes (16 MiB), or that is not valid
    // UTF-8, counts as having no records.
    const std::optional<Bytes> bytes = readFileBytes(recordFile(), std::size_t(16) << 20);
    if (!bytes || !utf8::isValid(*bytes)) return records;
    const std::string content(bytes->begin(), bytes->end());
    // Lines end at a line feed that does not follow a carriage return (a CR LF pair is one
    // character of the text and stays inside its line).
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) {
            if (!current.empty()) lines.push_back(std::move(current));
            current.clear();
        } else {
            current += content[i];
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));

    for (const std::string& line : lines) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (true) {
            const std::size_t tab = line.find('\t', start);
            // Without a further tab the count is npos, which takes the rest of the line. Empty
            // fields are kept, so they still count towards the three required below.
            fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() != 3) continue;
        const auto day = parseDay(fields[1]);
        const auto left = parseInteger(fields[2]);
        if (!day || !left) continue;
        // The key is upper-cased just as in check(), so a serial typed in lower case is still
        // found. When a serial occurs twice, the later line wins.
        records[CertificateProvider::uppercased(fields[0])] = {*day, *left};
    }
    return records;
}

void write(const std::map<std::string, Record>& records) {
    try {
        ensureSupportFolder();
    } catch (const std::exception&) {
        // The write below fails too and leaves the old file.
    }
    std::string out;
    for (const auto& [serial, record] : records) {
        out += serial;
        out += '\t';
        out += dayText(record.day);
        out += '\t';
        appendNumber(out, record.daysLeft, 0);
        out += '\n';
    }
    try {
        writeFileAtomically(recordFile(), std::string_view(out), 0600);
    } catch (const std::exception&) {
        // Ignored: the same reminder can come again at the next check.
    }
}

std::optional<std::string> check(const std::string& serial, TimePoint expiry,
                                 const std::string& owner, TimePoint today) {
    if (serial.empty()) return std::nullopt;
    // Covers the whole read, change and write; otherwise two checks could each write back a map
    // lacking the other's record.
    std::scoped_lock lock(fileLock());
    std::map<std::string, Record> records = read();
    const int d = daysLeft(expiry, today);
    const std::string key = CertificateProvider::uppercased(serial);
    std::optional<TimePoint> lastShown;
    std::optional<int> lastLeft;
    if (auto it = records.find(key); it != records.end()) {
        lastShown = it->second.day;
        lastLeft = it->second.daysLeft;
    }
    if (!shouldShow(d, today, lastShown, lastLeft)) return std::nullopt;
    // Stored only when a reminder is due, so daysLeft stays the count at the last reminder, which
    // the threshold test relies on. Storing it at each check would hide slow crossings.
    records[key] = {startOfDay(today), d};
    write(records);
    return text(d, expiry, owner);
}

}  // namespace CertificateReminder

namespace {}  // namespace

CertificateReminderSchedule::CertificateReminderSchedule(Hooks hooks,
                                                         std::chrono::milliseconds firstDelay,
                                                         std::chrono::milliseconds interval)
    : hooks_(std::move(hooks)), firstDelay_(firstDelay), interval_(interval) {
    // Missing hooks get the real clock, readers and card here. The alert has no default and may
    // stay empty; runCheck() tests for that.
    if (!hooks_.now) hooks_.now = [] { return CertificateReminder::Clock::now(); };
    if (!hooks_.readers) {
        // Made first, so the monitor outlives this schedule at exit.
        CardMonitor::shared();
        hooks_.readers = [] { return CardMonitor::shared().readers(); };
    }
    if (!hooks_.certificate) hooks_.certificate = [] { return Pkcs11::certificate().der(); };
}

CertificateReminderSchedule::~CertificateReminderSchedule() {
    {
        // The flag changes under the lock so that the worker cannot miss it between testing its
        // condition and going to sleep. The lock is released before join(), because the worker
        // needs it to leave its loop; a check under way finishes first.
        std::scoped_lock lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

CertificateReminderSchedule& CertificateReminderSchedule::shared() {
    static CertificateReminderSchedule schedule;
    return schedule;
}

void CertificateReminderSchedule::setAlert(
    std::function<void(const std::string&, const std::string&)> alert) {
    // May be called while the worker runs. A check that has already copied the old alert still
    // uses that one.
    std::scoped_lock lock(lock_);
    hooks_.alert = std::move(alert);
}

void CertificateReminderSchedule::start() {
    std::scoped_lock lock(lock_);
    // A second call does nothing, and neither does one made after checkNow() has started the
    // worker.
    if (started_ || stopping_) return;
    started_ = true;
    worker_ = std::thread([this] { run(); });
}

void CertificateReminderSchedule::run() {
    // Linux limits a thread name to 15 characters plus the terminator, and this one uses all 15; a
    // longer name would be rejected.
    pthread_setname_np(pthread_self(), "tavremul.cert-r");
    using Steady = std::chrono::steady_clock;
    // firstDelay_ is read without the lock, which works because it is written only before the
    // thread is created. The steady clock keeps the waits independent of changes to the system
    // time.
    Steady::time_point first = Steady::now() + firstDelay_;
    Steady::time_point nextTick = Steady::now() + interval_;
    bool firstDone = false;
    std::unique_lock lock(lock_);
    while (!stopping_) {
        const Steady::time_point due = firstDone ? nextTick : std::min(first, nextTick);
        // The condition is tested before sleeping, so a request made during the previous round is
        // served at once.
        wake_.wait_until(lock, due, [this] { return stopping_ || checkRequested_; });
        if (stopping_) break;
        const bool requested = checkRequested_;
        // Cleared before the check starts, so a request arriving while it runs leads to another
        // round instead of being lost.
        checkRequested_ = false;
        const Steady::time_point now = Steady::now();
        // runCheck() and tick() take lock_ themselves, so it must not be held across them.
        lock.unlock();
        if (requested) {
            runCheck();
        } else if (!firstDone && now >= first) {
            firstDone = true;
            runCheck();
        } else if (now >= nextTick) {
            // Counted from now, not from the missed due time, so a long check or a suspended
            // machine does not cause a burst of ticks.
            nextTick = now + interval_;
            tick();
        }
        lock.lock();
    }
}

// True means that a card is present and a check was requested, not that it has finished or that a
// reminder was due.
bool CertificateReminderSchedule::checkNow() {
    bool anyCard = false;
    for (const ReaderState& reader : hooks_.readers()) anyCard = anyCard || reader.cardPresent;
    if (!anyCard) return false;
    {
        std::scoped_lock lock(lock_);
        if (!started_) {
            // No worker yet: the request is served by a one-off worker start.
            started_ = true;
            // Pushes the automatic first check a year away so that this worker serves the request;
            // interval ticks still happen.
            firstDelay_ = std::chrono::hours(24 * 365);
            worker_ = std::thread([this] { run(); });
        }
        checkRequested_ = true;
    }
    wake_.notify_all();
    return true;
}

void CertificateReminderSchedule::tick() {
    std::optional<CertificateReminder::TimePoint> last = lastCheck();
    const auto now = hooks_.now();
    // One completed check per calendar day is enough. A failed one leaves lastCheck_ unchanged, so
    // the next tick tries again.
    if (last && CertificateReminder::startOfDay(*last) == CertificateReminder::startOfDay(now))
        return;
    runCheck();
}

bool CertificateReminderSchedule::runCheck() {
    // Held to the end, the alert call included, so a slow alert delays the next check.
    std::scoped_lock one(checkLock_);
    bool anyCard = false;
    for (const ReaderState& reader : hooks_.readers()) anyCard = anyCard || reader.cardPresent;
    if (!anyCard) return false;

    std::string serial, owner;
    CertificateReminder::TimePoint expiry;
    try {
        const Bytes der = hooks_.certificate();
        const X509Cert certificate(der);
        expiry = SignatureVerifier::validity(certificate).second;
        serial = upperHexString(certificate.serialMagnitude);
        try {
            owner = X500::commonName(certificate.subjectRaw);
        } catch (const std::exception&) {
            // A certificate without a readable common name still gets its reminder, in the wording
            // without an owner.
            owner.clear();
        }
    } catch (const std::exception&) {
        return false;  // no card certificate, or one that does not parse: try again later
    }
    const auto now = hooks_.now();
    const std::optional<std::string> reminder =
        CertificateReminder::check(serial, expiry, owner, now);
    std::function<void(const std::string&, const std::string&)> alert;
    {
        std::scoped_lock lock(lock_);
        // Set even when no reminder was due, since it records the check and not the alert.
        lastCheck_ = now;
        // Copied so that the alert runs without lock_ and may itself call setAlert() or
        // lastCheck().
        alert = hooks_.alert;
    }
    if (reminder && alert) alert(localizedFormat("app_cert_reminder_title"), *reminder);
    return true;
}

std::optional<CertificateReminder::TimePoint> CertificateReminderSchedule::lastCheck() const {
    std::scoped_lock lock(lock_);
    return lastCheck_;
}

}  // namespace tavremul
