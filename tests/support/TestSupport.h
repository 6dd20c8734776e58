#pragma once

// Shared helpers of the test tree: temporary folders, files, and child processes started from
// an argument vector (never a shell) for the independent checkers (openssl, qpdf, pdfsig ...).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Points XDG_DATA_HOME (and so the support folder) at a temporary folder for the lifetime of the
// object, restoring the previous value afterwards.
class ScopedSupportFolder {
public:
    ScopedSupportFolder();
    ~ScopedSupportFolder();
    std::filesystem::path dataHome() const { return dir_.path(); }
    std::filesystem::path folder() const { return dir_.path() / "Tavremul"; }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

// Sets an environment variable for the lifetime of the object (absent value: unset).
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Sets TZ for the lifetime of the object and makes the C library read it on the way in and again
// on the way out: a zone left in the library's cache would follow later tests of the process.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when the process could not start or ended by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH when it has no slash) with the given standard input, waits for
// it and returns its exit code and output. Extra environment entries are added to the current
// environment. The process is killed after `timeoutSeconds`.
ProcessResult run(const std::vector<std::string>& argv, const std::string& input = {},
                  const std::map<std::string, std::string>& extraEnv = {},
                  int timeoutSeconds = 120);

// How long a LibreOffice run may take: its first start with a new profile takes minutes on a
// loaded machine. The limit bounds a hang, not the machine's speed.
inline constexpr int kLibreOfficeSeconds = 300;

// Same as run(), but fails the current test (ADD_FAILURE) when the exit code is not 0.
ProcessResult runOk(const std::vector<std::string>& argv, const std::string& input = {},
                    const std::map<std::string, std::string>& extraEnv = {});

Bytes readFile(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, ByteView bytes);
void writeFile(const std::filesystem::path& path, const std::string& text);

// Every path below `root`, relative and sorted, a symbolic link marked with a trailing "@" (the
// links themselves, never followed); none when `root` does not exist. What an extraction or a
// hostile archive left behind, in one comparable list.
std::vector<std::string> listing(const std::filesystem::path& root);

// The source tree's top folder.
std::filesystem::path sourceDir();

// Debian's python3, never one that comes first on PATH.
inline const char* python() {
    return "/usr/bin/python3";
}

Bytes fromHex(const std::string& hex);

// The SHA-256 digest of `text`, by OpenSSL directly (apart from the code under test).
Bytes sha256Of(std::string_view text);

}  // namespace tavremul::test
