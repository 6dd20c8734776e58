#include "app/desktop/FileManagerAction.h"

#include <iostream>
#include <optional>
#include <utility>

#include "app/desktop/LoginItem.h"
#include "app/desktop/ShellInbox.h"
#include "app/model/Marker.h"
#include "foundation/AtomicFile.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app::FileManagerAction {

namespace fs = std::filesystem;

namespace {

const char* const scriptName = "Tavremul ile imzala";

// ${XDG_DATA_HOME:-~/.local/share}: the support folder's parent.
fs::path dataHome() {
    return supportFolder().parent_path();
}

}  // namespace

fs::path nautilusScript() {
    return dataHome() / "nautilus" / "scripts" / scriptName;
}
fs::path nemoScript() {
    return dataHome() / "nemo" / "scripts" / scriptName;
}
fs::path dolphinServiceMenu() {
    return dataHome() / "kio" / "servicemenus" / "tavremul-imzala.desktop";
}
std::vector<fs::path> installedFiles() {
    return {nautilusScript(), nemoScript(), dolphinServiceMenu()};
}
fs::path offMarker() {
    return supportFolder() / "sag-tik-kapali";
}

bool isInstalled() {
    std::error_code ec;
    return fs::is_regular_file(nautilusScript(), ec);
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string script(const fs::path& inbox, const fs::path& program) {
    // Only our own two paths are in the text, quoted; the selection arrives as "$@".
    return "#!/bin/sh\n"
           "# Tavremul: hands the selected files to Tavremul. Written by Tavremul; it removes it\n"
           "# when the file-manager action is switched off.\n"
           "d=" +
           shellQuoted(inbox.string()) +
           "\n"
           "p=" +
           shellQuoted(program.string()) +
           "\n"
           "mkdir -p \"$d\" || exit 1\n"
           "n=\"$d/$(date +%s)$$\"\n"
           // The request is written under the program's temporary-name scheme (this shell's id
           // and start time), so one left by a killed shell is swept at the next start.
           "s=$(sed 's/.*) //' /proc/$$/stat 2>/dev/null | cut -d' ' -f20)\n"
           "t=\"$n.tmp\"\n"
           "[ -n \"$s\" ] && t=\"$d/.tavremul-$$-$s-$(date +%s).tmp\"\n"
           "for f in \"$@\"; do\n"
           "  case \"$f\" in /*) ;; *) f=\"$PWD/$f\" ;; esac\n"
           "  printf '%s\\0' \"$f\"\n"
           "done > \"$t\" && mv \"$t\" \"$n.txt\" || { rm -f \"$t\"; exit 1; }\n"
           "if [ -x \"$p\" ]; then \"$p\" </dev/null >/dev/null 2>&1 & fi\n";
}

std::string serviceMenu(const fs::path& scriptPath) {
    return "[Desktop Entry]\n"
           "Type=Service\n"
           "MimeType=all/allfiles;\n"
           "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
           "Actions=tavremulImzala;\n"
           "\n"
           "[Desktop Action tavremulImzala]\n"
           "Name=Sign with Tavremul\n"
           "Name[tr]=Tavremul ile imzala\n"
           "Icon=document-edit-sign\n"
           "Exec=/bin/sh " +
           LoginItem::execArgument(scriptPath.string()) + " %F\n";
}

void enable() {
    const std::string text = script(ShellInbox::folder(), LoginItem::program());
    const std::vector<std::pair<fs::path, std::string>> files{
        {nautilusScript(), text},
        {nemoScript(), text},
        {dolphinServiceMenu(), serviceMenu(nautilusScript())},
    };
    std::vector<fs::path> written;
    try {
        for (const auto& [file, content] : files) {
            fs::create_directories(file.parent_path());
            writeFileAtomically(file, content, file == dolphinServiceMenu() ? 0644 : 0755);
            written.push_back(file);
        }
    } catch (...) {
        // Half an action is none: a file manager would show an entry whose menu is missing.
        for (const auto& file : written) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
        throw;
    }
    std::error_code ec;
    fs::remove(offMarker(), ec);
}

void disable() {
    // Every file gets its try, and the user's choice is kept even when one stays: without the
    // marker the next start would put the action back.
    std::optional<fs::filesystem_error> first;
    for (const auto& file : installedFiles()) {
        std::error_code ec;
        fs::remove(file, ec);
        // A file under a path whose folder is a file is not there: nothing to remove.
        if (ec && ec != std::errc::not_a_directory && !first) first.emplace("remove", file, ec);
    }
    Marker::write(offMarker());
    if (first) throw *first;
}

void enableOnFirstRun(bool installedApp) {
    std::error_code ec;
    if (!installedApp || isInstalled() || fs::exists(offMarker(), ec)) return;
    try {
        enable();
    } catch (const std::exception& e) {
        std::cerr << "shell menu: " << e.what() << '\n';
    }
}

}  // namespace tavremul::app::FileManagerAction
