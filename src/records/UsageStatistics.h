#pragma once

// Local usage counters, kept in "istatistik.dat" in the support folder as lines of
// key "=" decimal value, and never sent anywhere: documents signed by file category ("pdf",
// "word", "excel", "sunum", "resim", "arsiv", "diger"), e-prescriptions ("erecete"), verified
// files ("dogrulama"), referrals ("tavsiye"), and the install moment ("kurulum", .NET ticks of
// local wall-clock time). The file is read once per process; every increment rewrites it whole.
// Each public operation holds the lock for its whole load-modify-save, so counts made from
// several threads are never lost. Nothing is reported: failures leave the in-memory counts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavremul {

class UsageStatistics {
public:
    // Adds `amount` to the counter of the key (lower-cased; a missing counter starts at 0). A
    // sum beyond the 64-bit range stops at the range's end.
    static void increment(std::string_view key, std::int64_t amount = 1);

    // The counter of the key (lower-cased), 0 when absent.
    static std::int64_t value(std::string_view key);

    // A yes-or-no setting kept as a counter: true when the key (lower-cased) holds a value other
    // than 0, false when it holds 0, `fallback` when it is absent.
    static bool flag(std::string_view key, bool fallback);

    // The eight counters of the quota: the seven document categories and "dogrulama". Each is
    // read under its own taking of the lock.
    static std::int64_t quotaUsed();

    // The install moment: the "kurulum" wall-clock time read in the current time zone; now when
    // it is missing or below 1.
    static std::chrono::system_clock::time_point installDate();

    // The counter key of a file's category, from the extension of its last path component.
    static std::string category(std::string_view path);

    // "istatistik.dat" in the support folder (computed on every call).
    static std::filesystem::path file();

    // .NET ticks (100 ns since 0001-01-01 00:00) of the local wall-clock time at `date`.
    static std::int64_t ticks(std::chrono::system_clock::time_point date);

    // The counters of a file's text: one "key=value" per line, keys trimmed and lower-cased,
    // values whole 64-bit decimals; other lines are dropped; a later line wins.
    static std::map<std::string, std::int64_t> parse(std::string_view text);

    // Forgets the in-memory counters so the next operation reads the (test's) support folder.
    static void resetForTesting();

private:
    static std::mutex& lock();
    static std::optional<std::map<std::string, std::int64_t>>& values();
    static std::map<std::string, std::int64_t>& loadLocked();
    static void save(const std::map<std::string, std::int64_t>& map);
};

}  // namespace tavremul
