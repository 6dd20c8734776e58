/*
 * Turns message keys into text of the interface language. A lookup gets the language's table
 * folder from resolved(), takes that folder's parsed tables from a cache and returns the first
 * usable entry; fillPlaceholders then puts arguments into such a text. Language, strings folder
 * and tables are worked out on first use and kept in namespace-level state, each behind its own
 * mutex. resolved() reaches stringsBundle() through load() while holding languageLock, so
 * pathsLock may be taken inside languageLock but not the other way round.
 */
#include "foundation/Localization.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/AtomicFile.h"
#include "foundation/SupportFolder.h"

namespace tavremul {

namespace fs = std::filesystem;

const std::vector<std::string> stringTables = {"Localizable", "Main",     "Sign", "Verify",
                                               "Tools",       "Settings", "Help", "Desk"};

namespace {

// A table file is far below this; anything larger is not ours.
constexpr std::size_t kMaxTableBytes = 8u << 20;

using Table = std::map<std::string, std::string, std::less<>>;

// The parsed tables of one language folder, in search order. Loaded once per folder.
struct TableSet {
    std::vector<Table> tables;
};

std::mutex tableCacheLock;
std::map<fs::path, std::shared_ptr<const TableSet>> tableCache;

// Parsing runs with exceptions off, so malformed text comes back as a discarded value; that is no
// object either, and one check covers both cases. The result is then an empty table, and lookups
// go on to the next one.
Table readTable(const fs::path& file) {
    Table table;
    auto bytes = readFileBytes(file, kMaxTableBytes);
    if (!bytes) return table;
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object()) {
        std::cerr << "string table unreadable: " << file.string() << "\n";
        return table;
    }
    for (auto& [key, value] : json.items()) {
        if (value.is_string()) table.emplace(key, value.get<std::string>());
    }
    return table;
}

// Hands out shared ownership, so a caller can go on searching its tables after resetForTesting has
// cleared the cache. Edits to the files go unseen until then.
std::shared_ptr<const TableSet> tablesOf(const fs::path& folder) {
    std::scoped_lock lock(tableCacheLock);
    auto it = tableCache.find(folder);
    if (it != tableCache.end()) return it->second;
    auto set = std::make_shared<TableSet>();
    for (const auto& name : stringTables)
        set->tables.push_back(readTable(folder / (name + ".json")));
    tableCache.emplace(folder, set);
    return set;
}

std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(std::string_view text) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t b = 0, e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// The interface language, resolved once.
std::mutex languageLock;
std::optional<AppLanguage::Resolved> languageState;

std::mutex pathsLock;
std::optional<fs::path> stringsBundleCache;
fs::path stringsBundleOverride;

// One supported language's folder is enough. The error_code overload makes a missing folder count
// as a no instead of throwing.
bool isStringsFolder(const fs::path& folder) {
    std::error_code ec;
    for (const auto& code : AppLanguage::supported) {
        if (fs::is_directory(folder / (code + ".lproj"), ec)) return true;
    }
    return false;
}

}  // namespace

// Searches the tables of one folder only: a key missing there is returned itself, not looked up in
// another language. The transparent std::less<> lets find() take the string_view without building
// a string.
std::string localizedFormat(std::string_view key) {
    auto tables = tablesOf(AppLanguage::resolved().bundle);
    for (const auto& table : tables->tables) {
        auto it = table.find(key);
        // A translation that is just U+0001 counts as missing.
        if (it != table.end() && it->second != "\x01") return it->second;
    }
    return std::string(key);
}

namespace detail {

// The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of room.
// It writes no terminator, hence the end pointer; it also ignores the locale, so digits are not
// grouped.
std::string argText(long long value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string argText(unsigned long long value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

}  // namespace detail

// Makes one pass over the format, and inserted arguments are not scanned again, so a "%" inside an
// argument stays as it is. Numbered placeholders leave the running count alone: "%2$@ of %d" with
// {"3", "x"} gives "x of 3".
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& args) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        if (format[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        // Optional position: digits followed by '$'.
        std::size_t j = i + 1;
        // Digits count as a position only with a '$' after them. In "%5d" j stays on the '5',
        // which is no known conversion, so the text is copied unchanged.
        std::optional<std::size_t> position;
        std::size_t digitsEnd = j;
        while (digitsEnd < format.size() && format[digitsEnd] >= '0' && format[digitsEnd] <= '9')
            ++digitsEnd;
        if (digitsEnd > j && digitsEnd < format.size() && format[digitsEnd] == '$') {
            std::size_t n = 0;
            // A number too large for size_t leaves n at 0, which is treated below as a position
            // without an argument.
            std::from_chars(format.data() + j, format.data() + digitsEnd, n);
            position = n;
            j = digitsEnd + 1;
        }
        // Length modifiers, then the conversion.
        std::size_t k = j;
        while (k < format.size() &&
               (format[k] == 'l' || format[k] == 'h' || format[k] == 'z' || format[k] == 'q'))
            ++k;
        if (k >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conv = format[k];
        bool known = conv == '@' || conv == 's' || conv == 'd' || conv == 'i' || conv == 'u';
        // Only the '%' is copied and the scan resumes right after it, so in "%l%d" the second
        // placeholder is still filled.
        if (!known) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Positions count from 1. Position 0 is mapped to args.size(), which is out of range and
        // so keeps the placeholder, where subtracting 1 would wrap round.
        std::size_t index = position ? (*position == 0 ? args.size() : *position - 1) : next++;
        if (index < args.size()) {
            out.append(args[index]);
        } else {
            out.append(format.substr(i, k + 1 - i));
        }
        i = k + 1;
    }
    return out;
}

namespace AppLanguage {

const std::vector<std::string> supported = {"tr", "en"};

static fs::path storeFile() {
    return supportFolder() / "language.txt";
}

// Holds the lock through the whole first resolution, so concurrent callers get one result. The
// mutex is not recursive: code holding languageLock must not call this.
Resolved resolved() {
    std::scoped_lock lock(languageLock);
    if (languageState) return *languageState;
    std::string code;
    if (auto bytes = readFileBytes(storeFile(), 4096)) {
        std::string text = trimmed(std::string(bytes->begin(), bytes->end()));
        for (const auto& s : supported)
            if (text == s) code = s;
    }
    if (code.empty()) code = systemLanguage();
    languageState = Resolved{code, load(code)};
    return *languageState;
}

// resolved() locks languageLock itself, so the new folder is worked out first and the lock taken
// just for the swap.
bool set(const std::string& code) {
    bool isSupported = false;
    for (const auto& s : supported)
        if (code == s) isSupported = true;
    if (!isSupported) return false;
    if (resolved().code == code) return false;
    fs::path bundle = load(code);
    {
        std::scoped_lock lock(languageLock);
        languageState = Resolved{code, bundle};
    }
    // Storing comes after the switch, and a failure is only logged: the new language still holds
    // for this run, and the result is true.
    try {
        fs::path folder = ensureSupportFolder();
        writeFileAtomically(folder / "language.txt", std::string_view(code), 0600);
    } catch (const std::exception& e) {
        std::cerr << "language store: " << e.what() << "\n";
    }
    return true;
}

// LANGUAGE entries come before the locale: LANGUAGE="en:tr" with LANG="tr_TR.UTF-8" gives "en",
// "tr", "tr_TR.UTF-8".
std::vector<std::string> preferredLanguages() {
    std::vector<std::string> list;
    auto value = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? std::string(v) : std::string();
    };
    // LANGUAGE is a priority list; it only counts when a locale is set at all (GNU gettext rule).
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = value(name);
        if (!locale.empty()) break;
    }
    std::string languages = value("LANGUAGE");
    if (!languages.empty() && !locale.empty() && locale != "C" && locale != "POSIX") {
        std::size_t start = 0;
        while (start <= languages.size()) {
            std::size_t end = languages.find(':', start);
            if (end == std::string::npos) end = languages.size();
            if (end > start) list.push_back(languages.substr(start, end - start));
            start = end + 1;
        }
    }
    if (!locale.empty() && locale != "C" && locale != "POSIX") list.push_back(locale);
    return list;
}

// Only the first entry decides: {"de", "tr"} gives "en", and "tr_TR.UTF-8" gives "tr".
std::string systemLanguageFrom(const std::vector<std::string>& preferred) {
    std::string first = preferred.empty() ? std::string() : asciiLower(preferred.front());
    return first.rfind("tr", 0) == 0 ? "tr" : "en";
}

std::string systemLanguage() {
    return systemLanguageFrom(preferredLanguages());
}

fs::path load(const std::string& code) {
    fs::path base = AppPaths::stringsBundle();
    fs::path folder = base / (code + ".lproj");
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder;
    return base;
}

void resetForTesting() {
    {
        std::scoped_lock lock(languageLock);
        languageState.reset();
    }
    std::scoped_lock lock(tableCacheLock);
    tableCache.clear();
}

}  // namespace AppLanguage

namespace AppPaths {

// Links are resolved first, so the search starts where the program really lies. From
// /opt/app/bin/tavremul it tries /opt/app/bin, then /opt/app, /opt and /, in each "resources"
// before "share/tavremul/resources".
fs::path findStringsBundle(const fs::path& executable) {
    std::error_code ec;
    fs::path resolvedExe = fs::weakly_canonical(executable, ec);
    if (ec) resolvedExe = executable;
    for (fs::path dir = resolvedExe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        for (const fs::path& candidate : {dir / "resources", dir / "share/tavremul/resources"}) {
            if (isStringsFolder(candidate)) return candidate;
        }
        // The root is its own parent, so without this break the loop would not end.
        if (dir == dir.root_path()) break;
    }
    return {};
}

// The override is checked before the cache and never stored in it, so clearing it brings back the
// normal result.
fs::path stringsBundle() {
    std::scoped_lock lock(pathsLock);
    if (!stringsBundleOverride.empty()) return stringsBundleOverride;
    if (stringsBundleCache) return *stringsBundleCache;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path found = ec ? fs::path() : findStringsBundle(exe);
    if (found.empty()) found = TAVREMUL_RESOURCE_DIR;
    stringsBundleCache = found;
    return found;
}

void setStringsBundleForTesting(const fs::path& folder) {
    {
        std::scoped_lock lock(pathsLock);
        stringsBundleOverride = folder;
    }
    // Must follow the change: clearing first would let a lookup in between cache the old folder's
    // language and tables again.
    AppLanguage::resetForTesting();
}

}  // namespace AppPaths

namespace AppInfo {

std::string version() {
    std::string v = TAVREMUL_VERSION;
    return v.empty() ? "\u2014" : v;
}

}  // namespace AppInfo

std::string systemErrorText(std::error_code code) {
    // Numbers of other categories may coincide with errno values yet mean something else, so they
    // skip the switch and are named by number below.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        switch (code.value()) {
            case ENOENT:
                return localizedFormat("error_sys_not_found");
            case EACCES:
            case EPERM:
                return localizedFormat("error_sys_permission");
            case ENOSPC:
            case EDQUOT:
                return localizedFormat("error_sys_no_space");
            case EFBIG:
                return localizedFormat("error_sys_too_large");
            case EEXIST:
                return localizedFormat("error_sys_exists");
            case ENOTDIR:
                return localizedFormat("error_sys_not_a_folder");
            case EISDIR:
                return localizedFormat("error_sys_is_a_folder");
            case EROFS:
                return localizedFormat("error_sys_read_only");
            case ENAMETOOLONG:
                return localizedFormat("error_sys_name_too_long");
            case EIO:
                return localizedFormat("error_sys_io");
            case EBUSY:
            case ETXTBSY:
                return localizedFormat("error_sys_busy");
            case ENOTEMPTY:
                return localizedFormat("error_sys_not_empty");
            default:
                break;
        }
    }
    return localizedFormat("error_sys_other", static_cast<long long>(code.value()));
}

}  // namespace tavremul
