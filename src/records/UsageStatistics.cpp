/*
 * Keeps named 64-bit counters in one in-memory map per process and mirrors them to a small text
 * file. The first operation that needs the map has loadLocked() read and parse the file; later
 * ones use memory, and increment() has save() rewrite the file before the mutex is released.
 * loadLocked() and save() take no lock themselves, so their caller must hold it. The install
 * moment lives in the same map as a tick stamp, made by ticks() and turned back into a time point
 * by installDate().
 */
#include "records/UsageStatistics.h"

#include <charconv>
#include <ctime>
#include <limits>

#include "foundation/AtomicFile.h"
#include "foundation/SupportFolder.h"
#include "foundation/Utf8.h"

namespace tavremul {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Counters = std::map<std::string, std::int64_t>;

namespace {

constexpr const char* kStatisticsFile = "istatistik.dat";
// A handful of short lines; anything this large is not our file.
constexpr std::size_t statisticsFileLimit = std::size_t(16) << 20;
// The .NET tick count at 1970-01-01 00:00: 719162 days of 864000000000 ticks each.
constexpr std::int64_t ticksAt1970 = 621355968000000000LL;
constexpr std::int64_t ticksPerSecond = 10000000LL;

// Changes only A to Z, whatever the locale, so "PDF" and "pdf" share one counter and the bytes of
// multi-byte UTF-8 characters stay as they are.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The length of the line break at `text[i]`, 0 when there is none: LF, VT, FF, CR, and the
// Unicode breaks NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR in UTF-8.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
    // Plain char may be signed, and then the comparisons with 0xC2 and 0xE2 could not match.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
        return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9))
        return 3;
    return 0;
}

// A whole decimal integer: an optional sign, then at least one digit and nothing else.
std::optional<std::int64_t> readInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a minus sign itself (so the most negative value reads) but not a plus.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A value beyond 64 bits, such as 9223372036854775808, sets ec; parse() then drops its line
    // instead of clamping it.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// Seconds east of UTC in force at that moment, for example 10800 for +03:00; 0 when localtime_r
// cannot convert it.
long localOffsetAt(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Picks up a changed time zone (TZ or the system's) rather than the one first seen.
    tzset();
    return localtime_r(&t, &tm) ? tm.tm_gmtoff : 0;
}

// C++ division cuts toward zero, while this rounds down. For a = -1 and b = 10000000 the quotient
// is 0 with remainder -1; the signs differ, so the result is -1.
long long floorDivide(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

fs::path UsageStatistics::file() {
    return supportFolder() / kStatisticsFile;
}

std::mutex& UsageStatistics::lock() {
    static std::mutex mutex;
    return mutex;
}

// An absent optional means "not loaded yet", unlike a loaded but empty map: loadLocked() reads the
// file only in the first case.
std::optional<Counters>& UsageStatistics::values() {
    static std::optional<Counters> counters;
    return counters;
}

std::int64_t UsageStatistics::ticks(Clock::time_point date) {
    using namespace std::chrono;
    const long long seconds = floor<std::chrono::seconds>(date.time_since_epoch()).count();
    // 100-nanosecond units since 1970, cut toward zero.
    const std::int64_t units = duration_cast<duration<std::int64_t, std::ratio<1, ticksPerSecond>>>(
                                   date.time_since_epoch())
                                   .count();
    // At +03:00, one second after the 1970 epoch gives 10000000 + 108000000000 +
    // 621355968000000000 = 621356076010000000.
    return units + static_cast<std::int64_t>(localOffsetAt(seconds)) * ticksPerSecond + ticksAt1970;
}

Counters UsageStatistics::parse(std::string_view text) {
    Counters counters;
    std::size_t start = 0;
    auto takeLine = [&](std::string_view line) {
        // A line that is not UTF-8 text is dropped like any other malformed line, rather than
        // costing every counter of the file.
        if (!utf8::isValid(line)) return;
        // The first '=' splits the line: " PDF = 12" sets "pdf" to 12, while "a=b=3" leaves "b=3"
        // as the value and is dropped.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) return;
        const std::optional<std::int64_t> value = readInteger(trimBlanks(line.substr(equals + 1)));
        if (!value) return;
        counters[asciiLower(trimBlanks(line.substr(0, equals)))] = *value;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        // CR and LF count as two breaks; the empty line this yields in a CRLF file has no '=' and
        // is dropped.
        const std::size_t breakLength = lineBreakAt(text, i);
        if (breakLength == 0) {
            ++i;
            continue;
        }
        takeLine(text.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    if (start < text.size()) takeLine(text.substr(start));
    return counters;
}

Counters& UsageStatistics::loadLocked() {
    auto& counters = values();
    if (counters) return *counters;
    counters.emplace();
    if (std::optional<Bytes> bytes = readFileBytes(file(), statisticsFileLimit))
        *counters =
            parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Without a stamp, the current moment becomes the install moment and is saved at once, so that
    // later runs find it. parse() has lower-cased the keys, so an exact lookup is enough.
    if (!counters->contains("kurulum")) {
        (*counters)["kurulum"] = ticks(Clock::now());
        save(*counters);
    }
    return *counters;
}

void UsageStatistics::save(const Counters& map) {
    std::string text;
    for (const auto& [key, value] : map) {
        // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
        // of room.
        char buffer[24];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
        (void)ec;
        text += key;
        text += '=';
        text.append(buffer, end);
        text += '\n';
    }
    try {
        const fs::path folder = ensureSupportFolder();
        writeFileAtomically(folder / kStatisticsFile, std::string_view(text), 0600);
    } catch (const std::exception&) {
        // Counters are not worth a message; the in-memory counts stay and the old file is kept.
    }
}

void UsageStatistics::increment(std::string_view key, std::int64_t amount) {
    std::scoped_lock guard(lock());
    Counters& counters = loadLocked();
    std::int64_t& counter = counters[asciiLower(key)];
    std::int64_t sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of `amount` tells
    // which end was passed: the maximum plus 1 stays at the maximum.
    if (__builtin_add_overflow(counter, amount, &sum))
        sum = amount > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
    counter = sum;
    save(counters);
}

std::int64_t UsageStatistics::value(std::string_view key) {
    std::scoped_lock guard(lock());
    const Counters& counters = loadLocked();
    // find() rather than [], so that asking for an unknown key does not add it to the map and,
    // with the next save, to the file.
    auto it = counters.find(asciiLower(key));
    return it == counters.end() ? 0 : it->second;
}

bool UsageStatistics::flag(std::string_view key, bool fallback) {
    std::scoped_lock guard(lock());
    const Counters& counters = loadLocked();
    auto it = counters.find(asciiLower(key));
    return it == counters.end() ? fallback : it->second != 0;
}

std::int64_t UsageStatistics::quotaUsed() {
    static constexpr const char* keys[] = {"pdf",   "word",  "excel", "sunum",
                                           "resim", "arsiv", "diger", "dogrulama"};
    std::int64_t total = 0;
    // value() locks the non-recursive mutex for each key, so it must not be held here. A key that
    // category() can return counts toward the quota only if it is in the list above.
    for (const char* key : keys) {
        if (__builtin_add_overflow(total, value(key), &total))
            total = std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

Clock::time_point UsageStatistics::installDate() {
    const std::int64_t stamp = value("kurulum");
    if (stamp < 1) return Clock::now();
    // The stamp is local wall-clock time: read it as if it were UTC, then take away the current
    // zone's offset at that moment.
    const long long units = stamp - ticksAt1970;
    // The reverse of ticks(): at +03:00 the stamp 621356076010000000 gives 108010000000 units,
    // 10801 seconds and, less the offset, 1 second after the epoch. Rounding down keeps the
    // remainder from 0 to 9999999 before 1970 too.
    const long long seconds = floorDivide(units, ticksPerSecond);
    const long long remainder = units - seconds * ticksPerSecond;  // 100 ns units
    const long long local = seconds - localOffsetAt(seconds);
    // 64-bit nanoseconds reach about 292 years either side of 1970. A stamp of 1 lies in year 1,
    // overflows here and gives the clock's earliest time point.
    long long ns = 0;
    if (__builtin_mul_overflow(local, 1000000000LL, &ns) ||
        __builtin_add_overflow(ns, remainder * 100, &ns))
        return local < 0 ? Clock::time_point::min() : Clock::time_point::max();
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Looks at the path's text alone, not at the disk. "/a.b/Scan.PDF/" loses its last slash, is cut
// to "Scan.PDF" and gives "pdf"; "x.tar.gz" is looked up as "gz"; a name without a dot matches no
// row and gives "diger".
std::string UsageStatistics::category(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const std::string extension =
        dot == std::string_view::npos ? std::string() : asciiLower(name.substr(dot + 1));

    struct Mapping {
        std::string_view extension;
        const char* key;
    };
    static constexpr Mapping mappings[] = {
        {"pdf", "pdf"},    {"doc", "word"},   {"docx", "word"},  {"rtf", "word"},
        {"odt", "word"},   {"xls", "excel"},  {"xlsx", "excel"}, {"csv", "excel"},
        {"ods", "excel"},  {"ppt", "sunum"},  {"pptx", "sunum"}, {"odp", "sunum"},
        {"jpg", "resim"},  {"jpeg", "resim"}, {"png", "resim"},  {"gif", "resim"},
        {"bmp", "resim"},  {"tif", "resim"},  {"tiff", "resim"}, {"webp", "resim"},
        {"heic", "resim"}, {"zip", "arsiv"},  {"rar", "arsiv"},  {"7z", "arsiv"},
        {"tar", "arsiv"},  {"gz", "arsiv"},
    };
    for (const Mapping& m : mappings)
        if (m.extension == extension) return m.key;
    return "diger";
}

void UsageStatistics::resetForTesting() {
    std::scoped_lock guard(lock());
    values().reset();
}

}  // namespace tavremul
