#include "tools/core/LibreOffice.h"

#include <sys/stat.h>

#include <mutex>

#include "tools/core/ProcessRunner.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::LibreOffice {

namespace fs = std::filesystem;

namespace {

constexpr double kProbeTimeout = 30;
constexpr double kConvertTimeout = 120;

std::mutex lock;
bool checked = false;
std::optional<fs::path> found;

}  // namespace

const std::vector<fs::path>& places() {
    static const std::vector<fs::path> list{
        "/usr/bin/soffice",
        "/usr/lib/libreoffice/program/soffice",
        "/usr/local/bin/soffice",
    };
    return list;
}

std::optional<fs::path> working(const std::vector<fs::path>& candidates) {
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        const auto outcome =
            ProcessRunner::run(candidate.string(), {"--headless", "--version"}, kProbeTimeout);
        if (outcome && outcome->status == 0 &&
            outcome->output.find("LibreOffice") != std::string::npos) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> path() {
    const std::scoped_lock guard(lock);
    if (!checked) {
        found = working(places());
        checked = true;
    }
    return found;
}

std::optional<fs::path> convert(const fs::path& input, const fs::path& folder,
                                const std::string& to, const std::string& ext,
                                const std::optional<std::string>& inFilter) {
    try {
        const auto soffice = path();
        if (!soffice) return std::nullopt;
        const fs::path source = fs::absolute(input);
        ToolFiles::TemporaryFolder output("tavremul_lo_out_");
        ToolFiles::TemporaryFolder profile("tavremul_lo_");

        std::vector<std::string> arguments{
            "--headless", "--norestore",
            "-env:UserInstallation=" + ToolFiles::fileURL(profile.path())};
        if (inFilter) arguments.push_back("--infilter=" + *inFilter);
        // Absolute paths only: nothing the user named can be read as an option.
        arguments.insert(arguments.end(),
                         {"--convert-to", to, "--outdir", output.path().string(), source.string()});
        ProcessRunner::run(soffice->string(), arguments, kConvertTimeout);

        const std::string base = ToolFiles::baseName(source);
        const fs::path produced = output.path() / (base + ext);
        struct stat st {};
        if (::lstat(produced.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        fs::create_directories(folder);
        return ToolFiles::moveToFreeName(produced, folder, base, ext);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tavremul::LibreOffice
