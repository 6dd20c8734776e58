#pragma once

// The installed LibreOffice (a distribution package, one on the PATH, or the Flatpak), and
// headless conversions with it. Each
// conversion gets its own output folder and its own user profile (both 0700 in the temporary
// folder, removed when it ends), so conversions may run side by side and never touch the user's
// own LibreOffice profile. Blocking; never call it on the GUI thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavremul::LibreOffice {

// How LibreOffice is started: a program and the arguments that come before LibreOffice's own.
// The Flatpak build is "flatpak run org.libreoffice.LibreOffice"; it sees only the folders it
// is given, and its /tmp is its own.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> leading;
    bool flatpak = false;
    bool operator==(const Command&) const = default;
};

// The Flatpak application id.
inline constexpr const char* flatpakId = "org.libreoffice.LibreOffice";

// The fixed places of a distribution's "soffice", in order.
const std::vector<std::filesystem::path>& places();

// Every way to start LibreOffice, in the order they are tried: the fixed places, then
// "soffice" and "libreoffice" in each absolute folder of `searchPath` (a PATH value), then the
// Flatpak through the first "flatpak" found there or in /usr/bin.
std::vector<Command> candidates(const std::string& searchPath);

// The first candidate whose "--headless --version" run exits 0 within 30 seconds with
// "LibreOffice" in its output.
std::optional<Command> working(const std::vector<Command>& candidates);
// The same over plain programs; the path of the first that works.
std::optional<std::filesystem::path> working(const std::vector<std::filesystem::path>& candidates);

// The LibreOffice to use: found over `candidates(PATH)` under a lock, probes included. A found
// one is kept for the process; when none was found, the next call looks again (the user may
// have installed it meanwhile).
std::optional<Command> command();

// The same lookup over candidates of the caller's choice (tests).
class Finder {
public:
    explicit Finder(std::function<std::vector<Command>()> candidates);
    std::optional<Command> get();

private:
    std::function<std::vector<Command>()> candidates_;
    std::mutex lock_;
    std::optional<Command> found_;
};

// Converts `input` headless into `folder` (created when missing): target format `to` for
// LibreOffice ("odt", "pdf" ...), `ext` the produced file's extension with its dot, `inFilter`
// an optional import filter ("writer_pdf_import"). The produced file is moved to the input's
// base name + ext in the folder, with (2), (3) ... when taken. Absent on any failure (no
// LibreOffice, time-out after 120 seconds, nothing produced, folder not writable); never
// throws and never leaves a partial file.
std::optional<std::filesystem::path> convert(const std::filesystem::path& input,
                                             const std::filesystem::path& folder,
                                             const std::string& to, const std::string& ext,
                                             const std::optional<std::string>& inFilter);

}  // namespace tavremul::LibreOffice
