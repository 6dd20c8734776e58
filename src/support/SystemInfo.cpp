/*
 * Reads facts about the machine and its user from the kernel, the environment and files in /etc,
 * /proc and the user's configuration. Where a fact has several sources they are tried in order of
 * preference, ending in a default or an empty text; processStartTime() instead reports failure as
 * an empty optional. The rules for interpreting text sit in functions that take it as an argument,
 * such as architectureOf() and the two-argument localeIdentifier(), so they work without the real
 * machine. Nothing is cached here, and desktopFolder() builds on homeFolder().
 */
#include "support/SystemInfo.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "desk/client/DeskLink.h"

namespace tavremul::SystemInfo {

namespace fs = std::filesystem;

namespace {

// The view points into the environment itself, so copy it before anything changes the variable. A
// variable that is set but empty gives an empty view, not nothing; callers that treat both alike
// must test for it.
std::optional<std::string_view> environment(const char* name) {
    if (const char* value = std::getenv(name)) return std::string_view(value);
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has to leave here: substr() with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The part of a path after its last "zoneinfo/" folder ("Europe/Istanbul"), if any.
std::optional<std::string> zoneFromPath(std::string_view path) {
    constexpr std::string_view marker = "zoneinfo/";
    // Example: "/usr/share/zoneinfo/posix/Europe/Istanbul" is cut to "posix/Europe/Istanbul", and
    // the loop below leaves "Europe/Istanbul".
    const auto at = path.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string zone(path.substr(at + marker.size()));
    // "posix/Europe/Istanbul" and "right/..." are the same zones in other folders.
    for (std::string_view prefix : {"posix/", "right/"})
        if (zone.rfind(prefix, 0) == 0) zone.erase(0, prefix.size());
    if (zone.empty()) return std::nullopt;
    return zone;
}

// A value of user-dirs.dirs: a quoted text in which "$HOME" at the start stands for the home
// folder; nothing for any other form.
std::optional<fs::path> userDirValue(std::string_view value, const fs::path& home) {
    // The length test comes first, so front() and back() are not called on an empty value and a
    // lone quote does not count as both ends.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    std::string text(value.substr(1, value.size() - 2));
    std::string unescaped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops the backslash and keeps the character after it as it is. A backslash at the very
        // end has nothing to escape and stays.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        unescaped += text[i];
    }
    // The strings are joined before the path is made: "$HOME/Desktop" leaves "/Desktop", and
    // appending that absolute part with the path operator would discard the home folder.
    if (unescaped.rfind("$HOME", 0) == 0) return fs::path(home.string() + unescaped.substr(5));
    if (!unescaped.empty() && unescaped.front() == '/') return fs::path(unescaped);
    return std::nullopt;
}

}  // namespace

Architecture architectureOf(std::string_view machine) {
    std::string lower;
    // Converts ASCII letters by hand, so the result does not depend on the locale.
    for (char c : machine) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (lower == "x86_64" || lower == "amd64") return {"X64", 64};
    if (lower == "aarch64" || lower == "arm64" || lower == "aarch64_be") return {"ARM64", 64};
    // Matches i386, i486, i586 and i686 alike.
    if (lower.size() == 4 && lower[0] == 'i' && lower.substr(2) == "86") return {"X86", 32};
    // Has to follow the 64-bit test, because "arm64" also starts with "arm". What arrives here is
    // a name such as "armv7l".
    if (lower.starts_with("arm")) return {"ARM", 32};
    if (lower == "s390x") return {"S390X", 64};
    std::string upper;
    for (char c : machine) upper += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    // No machine name, as when uname() fails: the pointer width of this program stands in for that
    // of the machine.
    if (upper.empty()) return {"?", static_cast<int>(sizeof(void*) * 8)};
    // Other names are passed on in capitals, with the width taken from the name: "riscv64" gives
    // "RISCV64" and 64, and a name without "64" counts as 32-bit.
    return {upper, lower.find("64") != std::string::npos ? 64 : 32};
}

Architecture architecture() {
    utsname names{};
    if (::uname(&names) != 0) return architectureOf("");
    return architectureOf(names.machine);
}

std::string osVersion() {
    std::string release;
    utsname names{};
    if (::uname(&names) == 0) release = names.release;
    std::string distribution;
    std::ifstream file("/etc/os-release");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        distribution = line.substr(12);
        // Quotes are removed only as a matching pair; the length test keeps a single quote from
        // being taken for both.
        if (distribution.size() >= 2 &&
            (distribution.front() == '"' || distribution.front() == '\'') &&
            distribution.back() == distribution.front())
            distribution = distribution.substr(1, distribution.size() - 2);
        break;
    }
    // Either part may be missing. The brackets stay around the distribution even when it stands
    // alone, and with neither part the result is empty.
    if (distribution.empty()) return release;
    if (release.empty()) return "(" + distribution + ")";
    return release + " (" + distribution + ")";
}

std::string localeIdentifier() {
    return localeIdentifier(environment("LC_ALL"), environment("LANG"));
}

std::string localeIdentifier(std::optional<std::string_view> lcAll,
                             std::optional<std::string_view> lang) {
    std::string_view value;
    // LC_ALL overrides LANG, and an empty variable counts as unset.
    if (lcAll && !lcAll->empty())
        value = *lcAll;
    else if (lang && !lang->empty())
        value = *lang;
    // Cuts off encoding and modifier: "tr_TR.UTF-8" becomes "tr_TR". This must precede the next
    // test, so that "C.UTF-8" is recognised as "C".
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return "en_US_POSIX";
    return std::string(value);
}

std::string timeZoneIdentifier() {
    if (auto tz = environment("TZ"); tz && !tz->empty()) {
        std::string_view name = *tz;
        // POSIX allows a colon before the name. Removing it can leave nothing, hence the empty
        // tests that follow.
        if (name.front() == ':') name.remove_prefix(1);
        if (!name.empty() && name.front() == '/') {
            // A path outside a zoneinfo folder names no zone, so the search goes on with the
            // system files.
            if (auto zone = zoneFromPath(name)) return *zone;
        } else if (!name.empty()) {
            return std::string(name);
        }
    }
    std::ifstream file("/etc/timezone");
    std::string line;
    if (std::getline(file, line) && !trimmed(line).empty()) return trimmed(line);
    std::error_code ec;
    // /etc/localtime may be a regular file or absent. With the error code that is no exception,
    // and the function ends at "UTC".
    const fs::path target = fs::read_symlink("/etc/localtime", ec);
    if (!ec)
        if (auto zone = zoneFromPath(target.string())) return *zone;
    return "UTC";
}

std::string machineName() {
    return DeskLink::machineName();
}

std::string loginName() {
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // A return value of 0 does not mean an entry was found; `found` stays null when there is none.
    // The name points into the local buffer and is copied into the returned string. An entry too
    // large for the buffer fails here and leads to USER.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return found->pw_name;
    if (auto user = environment("USER")) return std::string(*user);
    return {};
}

fs::path homeFolder() {
    std::string home;
    if (auto value = environment("HOME"); value && !value->empty()) {
        home = *value;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::array<char, 4096> buffer{};
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir)
            home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // Trailing slashes are gone, but the root folder keeps its one. The path is empty when neither
    // HOME nor the user database gives a folder.
    return home;
}

fs::path desktopFolder() {
    const fs::path home = homeFolder();
    fs::path config = home / ".config";
    // A relative value is ignored, and the default under the home folder stays.
    if (auto value = environment("XDG_CONFIG_HOME");
        value && !value->empty() && value->front() == '/')
        config = fs::path(*value);
    fs::path desktop = home / "Desktop";
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
        const std::string text = trimmed(line);
        constexpr std::string_view key = "XDG_DESKTOP_DIR=";
        if (text.rfind(key, 0) != 0) continue;
        // The loop goes on after a match, so the last valid line wins; a malformed value leaves
        // the earlier choice in place.
        if (auto value = userDirValue(std::string_view(text).substr(key.size()), home))
            desktop = *value;
    }
    std::error_code ec;
    // A configured folder that does not exist gives way to the home folder. An entry of "$HOME/"
    // names the home folder itself, which is then returned in its plain form without the slash.
    if (fs::is_directory(desktop, ec) && !fs::equivalent(desktop, home, ec)) return desktop;
    return home;
}

// Adds the process's start, counted in clock ticks since boot, to the boot time. With btime
// 1700000000, 12345 ticks and 100 ticks per second, the result is 1700000123.45 seconds after the
// epoch.
std::optional<std::chrono::system_clock::time_point> processStartTime() {
    std::ifstream statFile("/proc/self/stat");
    std::stringstream stat;
    stat << statFile.rdbuf();
    const std::string text = stat.str();
    // The command name in brackets may hold blanks and brackets: count fields after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc())
        return std::nullopt;
    std::ifstream procStat("/proc/stat");
    std::string line;
    // Stays -1 when the "btime" line is missing or unreadable, which the check below turns into an
    // empty result.
    long long boot = -1;
    while (std::getline(procStat, line)) {
        if (line.rfind("btime ", 0) != 0) continue;
        const std::string value = trimmed(std::string_view(line).substr(6));
        if (std::from_chars(value.data(), value.data() + value.size(), boot).ec != std::errc())
            boot = -1;
        break;
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    // Also keeps the division below from having a zero divisor.
    if (boot < 0 || perSecond <= 0) return std::nullopt;
    // Dividing as floating point keeps the fraction of a second that whole-number division would
    // drop.
    const auto sinceBoot = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(ticks) / static_cast<double>(perSecond)));
    return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) + sinceBoot;
}

}  // namespace tavremul::SystemInfo
