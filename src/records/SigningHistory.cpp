/*
 * Keeps the list of signed files in memory, newest first, and mirrors it as a JSON array in the
 * support folder. The list is read from disk on first use under lock(), and each change rewrites
 * the whole file before the lock is released and the observers are called. A failed write is
 * remembered rather than thrown, so the list in memory can be ahead of the file until a later save
 * succeeds. The date code reads and writes the .NET text form of the entries' times.
 */
#include "records/SigningHistory.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "foundation/AtomicFile.h"
#include "foundation/DateFormat.h"
#include "foundation/Error.h"
#include "foundation/SupportFolder.h"

namespace tavremul {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// 500 entries of two long paths each stay far below this; anything larger is not our file.
constexpr std::size_t historyFileLimit = std::size_t(64) << 20;
constexpr const char* kHistoryFile = "gecmis.json";

// ---------------------------------------------------------------------------------------------
// Dates

long long floorDiv(long long a, long long b) {
    // Division in C++ rounds toward zero, so a negative inexact quotient is lowered by one: -1 /
    // 400 gives 0, and the floor is -1.
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    const long long era = floorDiv(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within the March-based year, from 0. For 1 January the month index is 10, and (153 *
    // 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool isLeapYear(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(long long y, unsigned m) {
    // The month must be 1 to 12, as it indexes the table; parse tests it first in the same
    // condition.
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// A run of exactly `text.size()` ASCII digits.
bool readDigits(std::string_view text, unsigned& value) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // The digit check has already refused signs and spaces; what can still fail here is a number
    // too large for unsigned.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Seconds plus nanoseconds as a clock instant; absent when it is outside the clock's range.
std::optional<Clock::time_point> instant(long long seconds, long long nanoseconds) {
    long long ns = 0;
    // Nanoseconds in 64 bits reach from about 1677 to 2262. A time such as 0001-01-01T00:00:00
    // overflows the product and comes back absent instead of wrapped.
    if (__builtin_mul_overflow(seconds, 1000000000LL, &ns) ||
        __builtin_add_overflow(ns, nanoseconds, &ns))
        return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// ---------------------------------------------------------------------------------------------
// JSON

using nlohmann::json;
using nlohmann::ordered_json;

// A history file that cannot be read: its description, code "history_malformed".
Error malformed(std::string description) {
    return Error(std::move(description), "history_malformed");
}

// The text of `key`, or absent when the key is missing or null; anything else fails the file.
std::optional<std::string> optionalText(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw malformed(std::string("the value of \"") + key + "\" is not a text");
    return it->get<std::string>();
}

// ---------------------------------------------------------------------------------------------
// Observers

struct ObserverRecord {
    SigningHistory::ObserverId id = 0;
    std::function<void()> callback;
    bool removed = false;
    std::vector<std::thread::id> running;  // threads inside callback right now
};

struct ObserverRegistry {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<std::shared_ptr<ObserverRecord>> records;
    // Counts up and is not reset, so an id is not handed out again after its observer is removed.
    SigningHistory::ObserverId nextId = 1;
};

ObserverRegistry& observers() {
    static ObserverRegistry registry;
    return registry;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

namespace DotNetDate {

// Gives text such as 2024-05-03T14:07:09.1230000+03:00. Anything finer than a millisecond is not
// written, so a time read back from the file can differ slightly from the one in memory.
std::string format(Clock::time_point date) {
    // .NET round-trip form: seven fraction digits (milliseconds, then zeros) and the offset.
    return DateFormat::format(date, "yyyy-MM-dd'T'HH:mm:ss.SSS'0000'xxx", DateFormat::Zone::local);
}

// Reads the first 19 characters at fixed positions, then an optional fraction, then Z, an offset
// or nothing. Text that does not fit this shape, a date that does not exist or an instant outside
// the clock's range gives no value.
std::optional<Clock::time_point> parse(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.size() < 19) return std::nullopt;

    const std::string_view head = text.substr(0, 19);
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (head[4] != '-' || head[7] != '-' || head[10] != 'T' || head[13] != ':' || head[16] != ':')
        return std::nullopt;
    if (!readDigits(head.substr(0, 4), year) || !readDigits(head.substr(5, 2), month) ||
        !readDigits(head.substr(8, 2), day) || !readDigits(head.substr(11, 2), hour) ||
        !readDigits(head.substr(14, 2), minute) || !readDigits(head.substr(17, 2), second))
        return std::nullopt;

    std::string_view rest = text.substr(19);
    long long fractionNs = 0;
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        // Digits past the ninth are below the clock's resolution.
        long long scale = 100000000;
        // Each digit is worth a tenth of the one before: .123 gives 100000000 + 20000000 + 3000000
        // = 123000000 ns. The loop stops at nine digits, but the whole run is removed below so
        // that the zone can follow it.
        for (std::size_t i = 0; i < n && i < 9; ++i, scale /= 10)
            fractionNs += (rest[i] - '0') * scale;
        rest.remove_prefix(n);
    }

    enum class Zone { utc, fixed, local } zone;
    long long offsetSeconds = 0;
    if (rest == "Z") {
        zone = Zone::utc;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-')) {
        unsigned hours = 0, minutes = 0;
        // The fourth character (normally a colon) is not looked at.
        if (!readDigits(rest.substr(1, 2), hours) || !readDigits(rest.substr(4, 2), minutes))
            return std::nullopt;
        // Signed seconds east of UTC: -03:30 gives -(10800 + 1800) = -12600.
        offsetSeconds = (rest[0] == '-' ? -1 : 1) * (static_cast<long long>(hours) * 3600 +
                                                     static_cast<long long>(minutes) * 60);
        // Offsets beyond 18 hours are not a time zone; the current one stays in force.
        zone =
            (offsetSeconds > 18 * 3600 || offsetSeconds < -18 * 3600) ? Zone::local : Zone::fixed;
    } else if (rest.empty()) {
        // Text without a zone is read as local time.
        zone = Zone::local;
    } else {
        return std::nullopt;
    }

    // The fields have been checked as digits but not as a date. February 29 passes in leap years
    // alone, and second 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;

    long long seconds = 0;
    if (zone == Zone::local) {
        std::tm tm{};
        tm.tm_year = static_cast<int>(year) - 1900;
        tm.tm_mon = static_cast<int>(month) - 1;
        tm.tm_mday = static_cast<int>(day);
        tm.tm_hour = static_cast<int>(hour);
        tm.tm_min = static_cast<int>(minute);
        tm.tm_sec = static_cast<int>(second);
        // Lets mktime decide whether summer time is in force on that date.
        tm.tm_isdst = -1;
        tm.tm_wday = -1;  // stays -1 only when mktime fails (-1 is also a valid answer)
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
        seconds = static_cast<long long>(t);
    } else {
        // Subtracting the offset turns the written time into UTC: 14:00 at +03:00 is 11:00. The
        // offset is 0 for Z.
        seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600LL + minute * 60LL + second -
                  offsetSeconds;
    }
    return instant(seconds, fractionNs);
}

}  // namespace DotNetDate

// -------------------------------------------------------------------------------------------------

fs::path SigningHistory::fileURL() {
    return supportFolder() / kHistoryFile;
}

// Guards the list and the order of file writes. The methods here take it before calling list, load
// or save, which do not lock by themselves. It is not recursive, so code that holds it must not
// call entries, add, clear or retrySave.
std::mutex& SigningHistory::lock() {
    static std::mutex mutex;
    return mutex;
}

// No value means the file has not been read yet; an empty vector means the history is known to be
// empty. load depends on the difference.
std::optional<std::vector<SigningHistory::Entry>>& SigningHistory::list() {
    static std::optional<std::vector<Entry>> entries;
    return entries;
}

std::string SigningHistory::encode(const std::vector<Entry>& entries) {
    // The ordered form keeps the keys as inserted below; plain json would sort them by name.
    ordered_json array = ordered_json::array();
    for (const Entry& e : entries) {
        ordered_json object = ordered_json::object();
        object["Zaman"] = DotNetDate::format(e.time);
        object["Kaynak"] = e.source;
        object["Cikti"] = e.output;
        object["Bicim"] = e.format;
        object["Yol"] = e.route;
        array.push_back(std::move(object));
    }
    // Paths that are not valid UTF-8 cannot be JSON text; their bad bytes become U+FFFD.
    return array.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// Either the whole array is decoded or Error is thrown; entries read before a bad one are not
// returned. Unknown keys are ignored.
std::vector<SigningHistory::Entry> SigningHistory::decode(std::string_view text) {
    json document;
    try {
        document = json::parse(text.data(), text.data() + text.size());
    } catch (const json::exception& e) {
        throw malformed(e.what());
    }
    if (!document.is_array()) throw malformed("the history is not a JSON array");
    std::vector<Entry> entries;
    entries.reserve(document.size());
    for (const json& item : document) {
        if (!item.is_object())
            throw malformed("entry " + std::to_string(entries.size() + 1) +
                            " is not a JSON object");
        Entry entry;
        std::optional<Clock::time_point> time;
        // A time that is text but not a readable date does not fail the file: the entry stays and
        // gets the clock's epoch. A time that is not text, such as a number, does fail it.
        if (auto zaman = optionalText(item, "Zaman")) time = DotNetDate::parse(*zaman);
        entry.time = time.value_or(Clock::time_point{});
        entry.source = optionalText(item, "Kaynak").value_or("");
        entry.output = optionalText(item, "Cikti").value_or("");
        entry.format = optionalText(item, "Bicim").value_or("");
        // An entry without a route counts as made by hand.
        entry.route = optionalText(item, "Yol").value_or(routeByHand);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Fills the list once; the caller holds lock(). After a failure the list is set to empty, so later
// calls do not read the file again and the next save writes over it.
void SigningHistory::load() {
    auto& entries = list();
    if (entries) return;
    const fs::path path = fileURL();
    std::optional<Bytes> bytes = readFileBytes(path, historyFileLimit);
    if (!bytes) {
        std::error_code ec;
        // The status is taken without following links, so a link whose target is gone still counts
        // as present and is reported.
        const bool present = fs::exists(fs::symlink_status(path, ec));
        // No file yet is the normal first start. A file that is there but cannot be read (too
        // large, not a regular file, no permission) is said, as it will be replaced.
        if (present) std::cerr << "geçmiş: cannot read " << path.string() << '\n';
        entries.emplace();
        return;
    }
    try {
        // The assignment happens after decode has returned, so a throw leaves the list without a
        // value until the handler sets it.
        entries =
            decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const std::exception& e) {
        std::cerr << "geçmiş: " << e.what() << '\n';
        entries.emplace();
    }
}

namespace {

// The failure of the last save while the file lacks the list. Written under SigningHistory::lock()
// but guarded by a lock of its own: that one is held through the disk's flushes, and the GUI
// thread reads the failure.
struct PendingSaveError {
    std::mutex mutex;
    std::exception_ptr error;
};

PendingSaveError& pendingSaveErrorState() {
    static PendingSaveError state;
    return state;
}

std::exception_ptr pendingSaveError() {
    PendingSaveError& state = pendingSaveErrorState();
    std::scoped_lock guard(state.mutex);
    return state.error;
}

void setPendingSaveError(std::exception_ptr error) {
    PendingSaveError& state = pendingSaveErrorState();
    std::scoped_lock guard(state.mutex);
    state.error = std::move(error);
}

}  // namespace

// Writes the whole list; the caller holds lock(). Exceptions derived from std::exception stop here
// and become the pending error, so callers learn of a failure through saveError or
// pendingSaveError.
void SigningHistory::save() {
    try {
        const fs::path folder = ensureSupportFolder();
        const auto& entries = list();
        const std::string text = encode(entries ? *entries : std::vector<Entry>{});
        writeFileAtomically(folder / kHistoryFile, std::string_view(text), 0600);
        // Cleared after the write has returned, as the file now matches the list.
        setPendingSaveError(nullptr);
    } catch (const std::exception& e) {
        std::cerr << "geçmiş: " << e.what() << '\n';
        setPendingSaveError(std::current_exception());
    }
}

// Takes just the small lock of the pending error, so it does not wait for a write in progress
// under lock().
std::exception_ptr SigningHistory::saveError() {
    return pendingSaveError();
}

bool SigningHistory::retrySave() {
    {
        std::scoped_lock guard(lock());
        // With nothing pending the file already has the list, so this succeeds without a write and
        // without calling the observers.
        if (!pendingSaveError()) return true;
        save();
        if (pendingSaveError()) return false;
    }
    // Called after lock() is released, because an observer may call entries, which takes the same
    // mutex.
    notify();
    return true;
}

// Calls the observers one after another on the current thread. It works on a snapshot, so an
// observer added during the round is first called in the next one.
void SigningHistory::notify() {
    ObserverRegistry& registry = observers();
    std::vector<std::shared_ptr<ObserverRecord>> snapshot;
    {
        std::scoped_lock guard(registry.mutex);
        snapshot = registry.records;
    }
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& record : snapshot) {
        {
            std::scoped_lock guard(registry.mutex);
            // Testing removed and noting the thread happen under one hold of the mutex. A removal
            // therefore either comes first and the callback is skipped, or comes later and finds
            // the thread in running.
            if (record->removed) continue;
            record->running.push_back(self);
        }
        try {
            // Runs without the registry's mutex, so a callback may itself add or remove observers.
            record->callback();
        } catch (const std::exception& e) {
            // The change is already saved; one failing observer must not hide it from the rest.
            std::cerr << "geçmiş: observer failed: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "geçmiş: observer failed\n";
        }
        {
            std::scoped_lock guard(registry.mutex);
            // Erases one occurrence only: a callback that changes the history makes notify run
            // again on this thread, and the outer call's mark must stay.
            auto it = std::find(record->running.begin(), record->running.end(), self);
            if (it != record->running.end()) record->running.erase(it);
        }
        // Wakes removeObserver calls that wait for this callback to end.
        registry.finished.notify_all();
    }
}

SigningHistory::ObserverId SigningHistory::addObserver(std::function<void()> observer) {
    ObserverRegistry& registry = observers();
    auto record = std::make_shared<ObserverRecord>();
    record->callback = std::move(observer);
    std::scoped_lock guard(registry.mutex);
    record->id = registry.nextId++;
    registry.records.push_back(record);
    return record->id;
}

// Once this returns, no other thread is inside the callback and none will enter it, so the caller
// may destroy what the callback uses. The caller must not hold a lock the callback needs, or both
// wait for each other. An unknown or already removed id does nothing.
void SigningHistory::removeObserver(ObserverId id) {
    ObserverRegistry& registry = observers();
    std::unique_lock guard(registry.mutex);
    auto it = std::find_if(registry.records.begin(), registry.records.end(),
                           [id](const auto& r) { return r->id == id; });
    if (it == registry.records.end()) return;
    // Keeps the record alive for the wait below, after the registry's reference is erased.
    std::shared_ptr<ObserverRecord> record = *it;
    record->removed = true;
    registry.records.erase(it);
    const std::thread::id self = std::this_thread::get_id();
    registry.finished.wait(guard, [&] {
        // The calling thread's own marks are ignored, so a callback can remove itself; waiting for
        // itself would not end.
        return std::all_of(record->running.begin(), record->running.end(),
                           [&](std::thread::id t) { return t == self; });
    });
}

SigningHistory::Entry SigningHistory::makeEntry(std::string source, std::string output,
                                                std::string format, std::string route) {
    Entry entry;
    entry.time = Clock::now();
    entry.source = std::move(source);
    entry.output = std::move(output);
    entry.format = std::move(format);
    entry.route = std::move(route);
    return entry;
}

// Puts the entry at the front. The observers are called even when the save failed, since the list
// in memory has changed.
void SigningHistory::add(Entry entry) {
    {
        std::scoped_lock guard(lock());
        // The stored entries must be in memory before the insertion, or the save below would
        // replace them with this one alone.
        load();
        auto& entries = *list();
        entries.insert(entries.begin(), std::move(entry));
        // The newest are in front, so shrinking from the end drops the oldest.
        if (entries.size() > maximumEntries) entries.resize(maximumEntries);
        save();
    }
    notify();
}

std::vector<SigningHistory::Entry> SigningHistory::entries() {
    std::scoped_lock guard(lock());
    load();
    // Returns a copy made under the lock, so the caller can go through it while other threads
    // change the list.
    return *list();
}

void SigningHistory::clear() {
    {
        std::scoped_lock guard(lock());
        // Set without loading first: the old content is not needed, and having a value keeps a
        // later load from bringing it back if the save fails.
        list() = std::vector<Entry>{};
        save();
    }
    notify();
}

// Forgets the list and the pending error but leaves the file and the observers as they are; the
// next load reads from disk again.
void SigningHistory::resetForTesting() {
    std::scoped_lock guard(lock());
    list().reset();
    setPendingSaveError(nullptr);
}

}  // namespace tavremul
