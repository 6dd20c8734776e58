/*
 * Finds a LibreOffice that really starts and runs headless conversions with it. A list of possible
 * commands is built from fixed places, the PATH and Flatpak, each is probed in turn, and the first
 * that answers is kept behind a lock for later calls. A conversion then works in two temporary
 * folders, one for the output and one for the profile, and moves the result to its destination
 * only after checking that it exists. Exceptions on the way become an absent result.
 */
#include "tools/core/LibreOffice.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tools/core/ProcessRunner.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::LibreOffice {

namespace fs = std::filesystem;

namespace {

constexpr double kProbeTimeout = 30;
constexpr double kConvertTimeout = 120;

}  // namespace

const std::vector<fs::path>& places() {
    static const std::vector<fs::path> list{
        "/usr/bin/soffice",
        "/usr/lib/libreoffice/program/soffice",
        "/usr/local/bin/soffice",
    };
    return list;
}

std::vector<Command> candidates(const std::string& searchPath) {
    std::vector<Command> out;
    // The same program can be reached twice, for instance /usr/bin/soffice as a fixed place and
    // again through /usr/bin on the PATH; dropping the repeat saves a second probe of up to 30
    // seconds.
    auto add = [&out](Command c) {
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
    };
    for (const fs::path& place : places()) add({place, {}, false});
    std::vector<fs::path> folders;
    std::size_t start = 0;
    // With "/a:/b" (size 5) the pieces are 0 to 2 and 3 to 5, then start becomes 6 and the loop
    // ends. An empty value yields one empty piece, which is not absolute and is dropped.
    while (start <= searchPath.size()) {
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        const fs::path folder = searchPath.substr(start, end - start);
        // A relative entry would make the answer depend on the current folder.
        if (folder.is_absolute()) folders.push_back(folder);
        start = end + 1;
    }
    for (const fs::path& folder : folders)
        for (const char* name : {"soffice", "libreoffice"}) add({folder / name, {}, false});
    // Added after the soffice names were formed and at the end, so a flatpak on the PATH is
    // preferred to the one here.
    folders.push_back("/usr/bin");
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (fs::exists(folder / "flatpak", ec)) {
            add({folder / "flatpak", {"run", flatpakId}, true});
            break;
        }
    }
    return out;
}

std::optional<Command> working(const std::vector<Command>& candidates) {
    for (const Command& candidate : candidates) {
        std::error_code ec;
        if (!fs::exists(candidate.program, ec)) continue;
        std::vector<std::string> arguments = candidate.leading;
        arguments.insert(arguments.end(), {"--headless", "--version"});
        const auto outcome =
            ProcessRunner::run(candidate.program.string(), arguments, kProbeTimeout);
        if (outcome && outcome->status == 0 &&
            outcome->output.find("LibreOffice") != std::string::npos) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> working(const std::vector<fs::path>& programs) {
    std::vector<Command> commands;
    for (const fs::path& program : programs) commands.push_back({program, {}, false});
    const auto found = working(commands);
    if (!found) return std::nullopt;
    return found->program;
}

Finder::Finder(std::function<std::vector<Command>()> candidates)
    : candidates_(std::move(candidates)) {}

// The lock is held while probing, so callers arriving together wait for one search and share its
// result.
std::optional<Command> Finder::get() {
    const std::scoped_lock guard(lock_);
    if (!found_) found_ = working(candidates_());
    return found_;
}

std::optional<Command> command() {
    static Finder finder([] {
        const char* path = std::getenv("PATH");
        return candidates(path ? path : "");
    });
    return finder.get();
}

std::optional<fs::path> convert(const fs::path& input, const fs::path& folder,
                                const std::string& to, const std::string& ext,
                                const std::optional<std::string>& inFilter) {
    try {
        const auto soffice = command();
        if (!soffice) return std::nullopt;
        const fs::path source = fs::absolute(input);
        // The Flatpak cannot see the temporary folder: its work goes to the user's cache.
        fs::path within;
        if (soffice->flatpak) {
            const char* cache = std::getenv("XDG_CACHE_HOME");
            const char* home = std::getenv("HOME");
            // An empty XDG_CACHE_HOME counts as unset.
            within = cache && *cache ? fs::path(cache) : fs::path(home ? home : "/") / ".cache";
            within /= "tavremul";
        }
        ToolFiles::TemporaryFolder output("tavremul_lo_out_", within);
        ToolFiles::TemporaryFolder profile("tavremul_lo_", within);

        std::vector<std::string> arguments;
        if (soffice->flatpak) {
            // Only what this conversion reads and writes.
            arguments = {"run", "--filesystem=" + source.parent_path().string() + ":ro",
                         "--filesystem=" + output.path().string(),
                         "--filesystem=" + profile.path().string(), flatpakId};
        } else {
            arguments = soffice->leading;
        }
        arguments.insert(arguments.end(),
                         {"--headless", "--norestore",
                          "-env:UserInstallation=" + ToolFiles::fileURL(profile.path())});
        if (inFilter) arguments.push_back("--infilter=" + *inFilter);
        // Absolute paths only: nothing the user named can be read as an option.
        arguments.insert(arguments.end(),
                         {"--convert-to", to, "--outdir", output.path().string(), source.string()});
        // The outcome is not looked at; whether the expected file exists decides between success
        // and failure.
        ProcessRunner::run(soffice->program.string(), arguments, kConvertTimeout);

        const std::string base = ToolFiles::baseName(source);
        const fs::path produced = output.path() / (base + ext);
        struct stat st {};
        // lstat does not follow links, so a symbolic link under the expected name is refused along
        // with folders and missing files.
        if (::lstat(produced.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        fs::create_directories(folder);
        // The move has to happen before the function returns, because the output folder is removed
        // with its contents at that point.
        return ToolFiles::moveToFreeName(produced, folder, base, ext);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tavremul::LibreOffice
