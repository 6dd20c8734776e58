#pragma once

// User-visible texts: every message is a key looked up in the string tables of the interface
// language; the interface language itself; the application version.

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavremul {

// The tables searched, in this order.
extern const std::vector<std::string> stringTables;

// The text of `key` in the interface language, or the key itself when no table has it.
std::string localizedFormat(std::string_view key);

// Fills the placeholders of a format text: "%@", "%s", "%d", "%i", "%u", "%ld", "%lld", "%lu",
// "%llu" take the next argument; "%1$@" (or "%2$d" ...) takes the numbered one; "%%" is a
// percent sign. A placeholder without an argument is left as it stands.
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& args);

namespace detail {
inline std::string argText(const std::string& s) {
    return s;
}
inline std::string argText(std::string_view s) {
    return std::string(s);
}
inline std::string argText(const char* s) {
    return s ? std::string(s) : std::string();
}
std::string argText(long long value);
std::string argText(unsigned long long value);
template <std::integral T>
std::string argText(T value) {
    if constexpr (std::is_signed_v<T>)
        return argText(static_cast<long long>(value));
    else
        return argText(static_cast<unsigned long long>(value));
}
}  // namespace detail

// The text of `key` with its placeholders filled from `args`.
template <typename... Args>
std::string localizedFormat(std::string_view key, const Args&... args) {
    return fillPlaceholders(localizedFormat(key), {detail::argText(args)...});
}

// The cause of a system error in a few words of the interface language ("izin yok", "diskte yer
// kalmadı" for ENOSPC and EDQUOT), never the C library's text; an errno without words of ours
// is named by its number.
std::string systemErrorText(std::error_code code);

namespace AppLanguage {

// The interface languages, "tr" then "en".
extern const std::vector<std::string> supported;

struct Resolved {
    std::string code;
    std::filesystem::path bundle;  // the folder of string tables used for lookups
};

// The current language and its tables; resolved once (from "language.txt" in the support
// folder, else the system language) and cached.
Resolved resolved();

// Switches the interface language and stores the choice. False when the code is not supported
// or is already the current one.
bool set(const std::string& code);

// "tr" when the first preferred system language begins with "tr", otherwise "en".
std::string systemLanguage();
std::string systemLanguageFrom(const std::vector<std::string>& preferred);

// The preferred languages of the user, from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> preferredLanguages();

// The table folder of a language: "<code>.lproj" in the strings folder, or the strings folder
// itself (its base strings) when there is none.
std::filesystem::path load(const std::string& code);

// Forgets the cached language and tables (tests only).
void resetForTesting();

}  // namespace AppLanguage

namespace AppPaths {

// The folder holding one "<code>.lproj" folder per language: the nearest "resources" folder
// (or "share/tavremul/resources") above the running executable, else the build's own.
std::filesystem::path stringsBundle();

// The nearest strings folder above `executable`, if any (empty path when none).
std::filesystem::path findStringsBundle(const std::filesystem::path& executable);

// Replaces the strings folder (tests only); an empty path restores the normal search.
void setStringsBundleForTesting(const std::filesystem::path& folder);

}  // namespace AppPaths

namespace AppInfo {

// The application's short version text, "—" when the build carries none.
std::string version();

}  // namespace AppInfo

}  // namespace tavremul
