/*
 * Finds out whether a configured program is running, by walking "/proc" and comparing the
 * executable path of each process, and whether its unit file exists. The paths sit in one object
 * behind a mutex. Readers take a copy through paths(), so a scan keeps working on the same values
 * when setPaths() runs meanwhile.
 */
#include "localservices/LegacyService.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>

#include "foundation/Utf8.h"

namespace tavremul::LegacyService {

namespace {

struct Setting {
    std::mutex lock;
    Paths paths;
};

Setting& setting() {
    // Allocated once and not deleted, so threads still asking while the process exits do not meet
    // a destroyed mutex.
    static Setting* shared = new Setting();
    return *shared;
}

std::filesystem::path normal(const std::string& text) {
    return std::filesystem::path(utf8::lenient(text)).lexically_normal();
}

// The executable of a process: its "exe" link, else the first argument when absolute.
std::optional<std::filesystem::path> executableOf(const std::string& folder) {
    char buffer[4096];
    const ssize_t n = ::readlink((folder + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (n > 0) {
        std::string text(buffer, static_cast<std::size_t>(n));
        if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
        return normal(text);
    }
    const int fd = ::open((folder + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t m = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (m <= 0) return std::nullopt;
    std::string first(buffer, static_cast<std::size_t>(m));
    // Arguments in "cmdline" are separated by zero bytes: "/opt/a", zero, "-v" yields "/opt/a".
    if (auto zero = first.find('\0'); zero != std::string::npos) first.resize(zero);
    if (first.empty() || first.front() != '/') return std::nullopt;
    return normal(first);
}

}  // namespace

void setPaths(Paths paths) {
    std::lock_guard<std::mutex> guard(setting().lock);
    setting().paths = std::move(paths);
}

Paths paths() {
    std::lock_guard<std::mutex> guard(setting().lock);
    return setting().paths;
}

std::vector<std::int32_t> runningPIDs() {
    const std::filesystem::path wanted = paths().executable.lexically_normal();
    std::vector<std::int32_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name = entry->d_name;
        std::int32_t pid = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number: "12ab" parses as 12 but stops at 'a', so it is skipped,
        // as are "self" and "0".
        if (ec != std::errc() || end != name.data() + name.size() || pid < 1) continue;
        const auto executable = executableOf("/proc/" + std::string(name));
        if (executable && *executable == wanted) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

bool installed() {
    // With an error code passed, exists() does not throw; a failed check yields false.
    std::error_code ec;
    return std::filesystem::exists(paths().daemonFile, ec);
}

}  // namespace tavremul::LegacyService
