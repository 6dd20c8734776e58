#pragma once

// The signing history: one entry per document signed from the signing page ("elle") or by the
// watched-folder service ("klasor"), newest first, at most 500, kept in "gecmis.json" in the
// support folder. The list is read from the file once per process and then kept in memory; the
// file is rewritten whole on every change.
//
// Locking protocol (every user follows it; add(), entries() and clear() do it for you):
//   adding   - lock; load(); insert at the front; cap at 500; save(); unlock; notify()
//   reading  - lock; load(); copy list(); unlock
//   clearing - lock; list() = empty; save(); unlock; notify()
// notify() is always called after the lock is released, so an observer may read the history.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul {

class SigningHistory {
public:
    struct Entry {
        std::chrono::system_clock::time_point time{};  // "Zaman"
        std::string source;                            // "Kaynak": the document that was signed
        std::string output;                            // "Cikti": the signed file written
        std::string format;  // "Bicim": the format's label key, e.g. "core_format_pdf_embedded"
        std::string route = routeByHand;  // "Yol": routeByHand or routeFolderWatch

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    static constexpr const char* routeByHand = "elle";
    static constexpr const char* routeFolderWatch = "klasor";
    static constexpr std::size_t maximumEntries = 500;
    // The name under which the application layer republishes the change callbacks.
    static constexpr const char* changed = "tavremul.signing-history.changed";

    // "gecmis.json" in the support folder (computed on every call).
    static std::filesystem::path fileURL();

    // The lock that guards list() and the file. Plain, not recursive.
    static std::mutex& lock();

    // The history, newest first; absent until first loaded in this process. Only touch it while
    // holding lock().
    static std::optional<std::vector<Entry>>& list();

    // Fills list() from the file when it is absent (caller holds lock()). A missing file gives
    // an empty history silently; a file that exists but cannot be read or decoded gives an
    // empty history and one "geçmiş: " line on standard error, and is replaced by the next save.
    static void load();

    // Writes list() (an empty array when absent) atomically, creating the support folder first
    // (caller holds lock()). Never throws: a failure is one "geçmiş: " line on standard error,
    // the in-memory list keeps its state and saveError() holds the failure until a later save
    // (the next change, or retrySave()) writes the whole list.
    static void save();

    // Why the last save failed (a full disk, say), while the file lacks what the list holds;
    // null once a save went through. Never waits for lock() (nor for the disk): fit for the GUI
    // thread.
    static std::exception_ptr saveError();

    // Writes the list again when the last save failed; true when the file now holds it. Calls
    // notify() when that changed something, so observers see saveError() cleared.
    static bool retrySave();

    // Calls every observer on the calling thread. Call it after releasing lock().
    static void notify();

    // The protocol's three sequences. add() inserts `entry` as it is (writers stamp the current
    // time; see makeEntry) and trims the list to maximumEntries.
    static void add(Entry entry);
    static std::vector<Entry> entries();
    static void clear();

    // An entry stamped with the current time.
    static Entry makeEntry(std::string source, std::string output, std::string format,
                           std::string route);

    // Change observers, called by notify() on the thread that made the change, never while the
    // lock is held. The application layer forwards them to its own thread. removeObserver()
    // waits for calls of that observer running on other threads to finish, so its captures may
    // be destroyed afterwards; an observer may remove itself, but not another one.
    using ObserverId = std::uint64_t;
    static ObserverId addObserver(std::function<void()> observer);
    static void removeObserver(ObserverId id);

    // The file's JSON mapping. decode throws Error (code "history_malformed") with a description
    // when the text is not a JSON array of objects or a key holds something other than text or
    // null.
    static std::string encode(const std::vector<Entry>& entries);
    static std::vector<Entry> decode(std::string_view json);

    // Forgets the in-memory list so the next load() reads the (test's) support folder again.
    static void resetForTesting();
};

// Dates in the .NET round-trip form "2024-03-05T14:07:09.1230000+03:00".
namespace DotNetDate {

// In the current time zone, with milliseconds (the last four fraction digits are zeros) and a
// numeric offset (UTC is "+00:00").
std::string format(std::chrono::system_clock::time_point date);

// Reads "yyyy-MM-ddTHH:mm:ss", an optional fraction after a point, then "Z", "+hh:mm"/"-hh:mm"
// or nothing (the current time zone), with blanks and tabs around. Absent for anything else, for
// an invalid date, and for an instant outside the clock's range (years 1678 to 2261 are safe).
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

}  // namespace DotNetDate

}  // namespace tavremul
