/*
 * Switches the start at login on and off through two files: the autostart entry and a marker that
 * records the user's refusal. enableOnFirstRun() checks the program's location, the entry and the
 * marker before it calls enable(), which has desktopEntry() and execArgument() build the text and
 * then writes it. disable() removes the entry and leaves the marker. Each question is answered
 * from the files again, so changes made by the desktop's own settings are seen.
 */
#include "app/desktop/LoginItem.h"

#include <QDir>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>

#include "app/model/ErrorText.h"
#include "app/model/Marker.h"
#include "foundation/AtomicFile.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "foundation/Utf8.h"

namespace tavremul::app::LoginItem {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path>& programOverride() {
    static std::optional<fs::path> path;
    return path;
}

fs::path homeFolder() {
    return QDir::homePath().toStdString();
}

// Whether `path` lies below `folder` (both absolute and lexically normal).
bool isBelow(const fs::path& path, const fs::path& folder) {
    // An empty or relative folder contains nothing.
    if (folder.empty() || !folder.is_absolute()) return false;
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the trailing "" of "/opt/"
        // Compares whole components, so "/optional/bin/x" is not below "/opt".
        if (p == path.end() || *p != *f) return false;
    }
    // Something must be left over: the folder itself is not below itself.
    return p != path.end();
}

// The value of `key` in the "Desktop Entry" group of an entry's text.
std::optional<std::string> entryValue(std::string_view text, std::string_view key) {
    // Keys ahead of the first group header are ignored, as are those of other groups.
    bool inMainGroup = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        // Splits at the first "=", so a value may hold more of them. "Hidden = true" gives the
        // name "Hidden" and the value "true" once the blanks around the sign are dropped.
        const std::size_t eq = line.find('=');
        if (!inMainGroup || eq == std::string_view::npos) continue;
        std::string_view name = line.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name != key) continue;
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // The first match wins; a later duplicate is not looked at.
        return std::string(value);
    }
    return std::nullopt;
}

std::string pathText(const fs::path& path) {
    return path.string();
}

}  // namespace

fs::path autostartEntry() {
    fs::path base;
    // A relative or empty value is passed over in favour of the default folder.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        base = homeFolder() / ".config";
    }
    return base / "autostart" / "tavremul.desktop";
}

fs::path offMarker() {
    return supportFolder() / "oturum-baslangici-kapali";
}

fs::path program() {
    if (programOverride()) return *programOverride();
    std::error_code ec;
    // When the link cannot be read the path is empty, which isInstalledProgram() refuses and
    // desktopEntry() rejects with an Error.
    return programFromExeLink(fs::read_symlink("/proc/self/exe", ec));
}

fs::path programFromExeLink(const fs::path& target) {
    constexpr std::string_view deleted = " (deleted)";
    const std::string& text = target.native();
    // "/usr/bin/tavremul (deleted)" has 27 characters and keeps the first 17. Without this, an
    // entry written after an upgrade would name a program that does not exist.
    if (text.size() > deleted.size() && text.ends_with(deleted))
        return fs::path(text.substr(0, text.size() - deleted.size()));
    return target;
}

bool isInstalledProgram(const fs::path& program, const fs::path& home) {
    if (!program.is_absolute()) return false;
    // Normalized before the folder tests, so "/usr/../tmp/bin/x" is judged as "/tmp/bin/x" and
    // refused.
    const fs::path path = program.lexically_normal();
    // The program must sit directly in "bin": "/opt/tavremul/bin/tavremul" passes,
    // "/opt/tavremul/tavremul" does not.
    if (path.parent_path().filename() != "bin") return false;
    if (isBelow(path, "/usr") || isBelow(path, "/opt")) return true;
    return !home.empty() && home.lexically_normal() != "/" &&
           isBelow(path, home.lexically_normal() / ".local");
}

bool isInstalledApp() {
    return isInstalledProgram(program(), homeFolder());
}

bool isEnabled() {
    const auto bytes = readFileBytes(autostartEntry(), 1 << 16);
    if (!bytes) return false;
    const std::string_view text = utf8::asText(*bytes);
    // An absent key compares unequal to either text, so an entry without both keys is on.
    return entryValue(text, "Hidden") != std::optional<std::string>("true") &&
           entryValue(text, "X-GNOME-Autostart-enabled") != std::optional<std::string>("false");
}

void enableOnFirstRun() {
    if (!isInstalledApp() || isEnabled()) return;
    std::error_code ec;
    // The marker has to be checked here, because enable() deletes it and would undo the user's
    // choice.
    if (fs::exists(offMarker(), ec)) return;
    try {
        enable();
    } catch (const Error& e) {
        std::cerr << "login item: " << e.message() << std::endl;
    }
}

void enable() {
    // An entry that is already on is not rewritten, so the program path in it stays as it is.
    if (!isEnabled()) {
        const fs::path entry = autostartEntry();
        // Built before the disk is touched, so an unusable path throws without leaving a new
        // folder behind.
        const std::string text = desktopEntry(program());
        try {
            fs::create_directories(entry.parent_path());
            writeFileAtomically(entry, text, 0644);
        } catch (const fs::filesystem_error& e) {
            throw Error(localizedFormat("settings_login_item_write_failed", pathText(entry),
                                        systemErrorText(e.code())));
        }
    }
    std::error_code ignored;
    fs::remove(offMarker(), ignored);
}

void disable() {
    // An entry switched off inside the file counts as off and is left in place; the marker is
    // still written.
    if (isEnabled()) {
        std::error_code ec;
        fs::remove(autostartEntry(), ec);
        if (ec) {
            // Leaves before the marker is written, so a failed removal does not record the item as
            // off.
            throw Error(localizedFormat("settings_login_item_remove_failed",
                                        pathText(autostartEntry()), systemErrorText(ec)));
        }
    }
    Marker::write(offMarker());
}

std::string desktopEntry(const fs::path& program) {
    const std::string path = program.string();
    bool usable = program.is_absolute() && utf8::isValid(path);
    // A line break would end the Exec line and start another key. The byte is unsigned because the
    // bytes of non-ASCII letters, from 0x80 up, would be negative in a signed char and be refused.
    for (unsigned char c : path) usable = usable && c >= 0x20 && c != 0x7f;
    if (!usable) throw Error(localizedFormat("settings_login_item_unusable_path", path));
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tavremul\n"
           "Exec=" +
           execArgument(path) +
           " --arka-plan\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Works in two passes, since a reader first undoes the string escapes and then the quoting. A
// single backslash becomes two in the first pass and four in the second; a dollar sign ends up
// behind two backslashes.
std::string execArgument(std::string_view argument) {
    // The quoting rule: an argument holding a reserved character is put in double quotes, inside
    // which '"', '`', '$' and '\' take a backslash.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    // An empty argument needs the quotes too, or it would vanish from the line. "%" is not
    // reserved, so it alone brings no quotes.
    if (argument.empty() || argument.find_first_of(reserved) != std::string_view::npos) {
        quoted = "\"";
        for (char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted = argument;
    }
    // Then the escapes of every string value, and "%" doubled so it is no field code.
    std::string out;
    // Must run over the quoted text, so that the backslashes added above are doubled as well. A
    // folder named "50%" comes out as "50%%".
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

void setProgramForTesting(const fs::path& path) {
    if (path.empty())
        programOverride().reset();
    else
        programOverride() = path;
}

}  // namespace tavremul::app::LoginItem
