#pragma once
// Folder watch: every file the user drops into an inbox folder is signed into an output folder
// with no dialog. A file is taken only once two ticks saw the same non-zero size and date (the
// stable-file rule), then it leaves the inbox: into "İşlenenler" when it was signed, into
// "Hatalı" beside an error note when it was not. A card or PIN problem leaves the file where it
// is and pauses the watcher until the session PIN changes, so a wrong stored PIN costs the card
// one try, not all of them.
//
// What signing a file means is handed in by the caller of start() as callbacks; this code knows
// nothing of formats or cards. Every tick, process() and the queue-only state run on the one
// serial queue "tavremul.folder-watch"; the callbacks are called there too.
//
// Paths are compared as written (Linux file names are case-sensitive); moves never replace a
// file (the next free " (n)" name is taken instead) and symbolic links in the inbox are ignored.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Clock.h"

namespace tavremul::FolderWatch {

namespace fs = std::filesystem;

struct Settings {
    bool enabled = false;               // "Acik"
    std::optional<std::string> inbox;   // "Gelen"
    std::optional<std::string> output;  // "Cikti"
    friend bool operator==(const Settings&, const Settings&) = default;
};

// How one source file is signed; made by the plan callback for that file.
struct Plan {
    std::function<void(const fs::path& source, const fs::path& target)> sign;
    std::string outputName;     // file name the signed file should get
    std::string formatName;     // recorded in the history
    bool copyOriginal = false;  // also place a copy of the source beside the signed file
};

struct Outcome {
    fs::path source;                   // the file as found in the inbox
    std::optional<fs::path> output;    // the signed file, once it exists
    std::optional<std::string> error;  // the failure's localized message
    bool cardProblem = false;          // a card or PIN problem: the source stayed in the inbox
};

using PlanFunction = std::function<Plan(const fs::path& source)>;
using PinFunction = std::function<std::string()>;
using ReportFunction = std::function<void(const Outcome&)>;
using PinNeededFunction = std::function<void()>;

// "klasor-izleme.json" in the support folder.
fs::path settingsURL();

// The settings: the first read loads the file (missing: disabled; undecodable: disabled and one
// "klasör izleme ayarı bozuk, kapalı başlıyor: " line on standard error); later reads return the
// kept copy. setSettings() replaces the kept copy and does not touch the file.
Settings settings();
void setSettings(const Settings& settings);
// Writes the settings atomically; never throws (a failure is one "klasör izleme ayarı
// yazılamadı: " line on standard error).
void save();

// The file's compact JSON ("Acik" always, "Gelen"/"Cikti" when present). decode throws Error
// (code "folder_watch_settings_malformed") when the text is not such an object or a key holds
// the wrong type.
std::string encode(const Settings& settings);
Settings decode(std::string_view json);

// Absent when the folders are usable, else the localization key of the reason.
std::optional<std::string> invalidReason(const Settings& settings);

// A folder path's normal form: "~" expanded, absolute, "." and ".." removed, no trailing "/".
std::string full(std::string_view path);

// The regular files directly in the inbox that may be signed, oldest first: no symbolic links,
// no names beginning with "." or "~$", no ".tmp", ".crdownload", ".part", ".download".
std::vector<fs::path> candidates(const fs::path& inbox);

// Stops any running watcher, then starts one when the settings are enabled and valid: the first
// tick 1.0 s from now, then every 1.5 s; a tick that falls due while one runs is merged.
void start(PlanFunction plan, PinFunction pin, ReportFunction report, PinNeededFunction pinNeeded);
// Stops the watcher; a file being signed finishes. Called at quit and by tests.
void stop();
// Waits up to `limit` for the work queued so far (the file being signed) to end; true when it
// has. At quit, after stop().
bool waitForWork(std::chrono::milliseconds limit);
// Whether a watcher is running.
bool isRunning();
// True when folder watch will sign this file by itself: enabled, running, and the file lies
// directly in the inbox.
bool handles(const fs::path& file);

// Signs one source into the output folder and files it away; never throws.
Outcome process(const fs::path& source, const fs::path& output, const PlanFunction& plan);

// The first name that names no existing file: "a (2).pdf", "report (2).pdf.p7s" ...
fs::path freeName(const fs::path& wanted);

// A card error that concerns the PIN or carries a code.
bool isCardError(const std::exception_ptr& error);

// Test seams. With manual ticks, start() makes no timer and tickForTesting() runs one tick on
// the queue and waits for it. resetForTesting() stops the watcher and forgets the settings.
void setManualTicksForTesting(bool manual);
void tickForTesting();
void resetForTesting();
// The local time written into error notes (absent: the system clock).
void setClockForTesting(WallClock clock);

}  // namespace tavremul::FolderWatch
