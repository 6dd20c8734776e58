#pragma once

// File-name rules and temporary folders shared by the conversions and the archive operations.

#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"
#include "foundation/Utf8.h"

namespace tavremul::ToolFiles {

// The file name without its last extension ("minutes.final.pdf" gives "minutes.final",
// ".profile" stays ".profile").
std::string baseName(const std::filesystem::path& file);
// The last extension with its dot, or empty.
std::string extension(const std::filesystem::path& file);
// The extension without its dot in ASCII lower case ("Photos.TGZ" gives "tgz").
std::string lowerExtension(const std::filesystem::path& file);
// ASCII letters only change case, so names compare the same under every locale.
inline std::string asciiLower(std::string_view text) {
    return utf8::asciiLower(text);
}
inline std::string asciiUpper(std::string_view text) {
    return utf8::asciiUpper(text);
}

// The first of folder/base+ext, folder/base(2)+ext, folder/base(3)+ext ... at which nothing
// exists (not even a dangling link). Nothing is created.
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& base,
                               const std::string& ext);

// The file-scheme URL of an absolute path, bytes outside the unreserved set percent-encoded.
std::string fileURL(const std::filesystem::path& absolute);

// Reads a whole regular file of at most `limit` bytes. Throws std::filesystem::filesystem_error
// (a file above the limit: EFBIG).
Bytes readWholeFile(const std::filesystem::path& file, std::size_t limit = std::size_t(4) << 30);

// The bytes of the entry "content.xml" of an ODT or UDF file: `notFoundKey` as a ToolError when
// no file is there, `invalidKey` when the archive has no such entry; the zip reader's and the
// file system's errors pass through.
Bytes contentXmlOf(const std::filesystem::path& file, std::string_view notFoundKey,
                   std::string_view invalidKey);
Bytes contentXmlOf(Bytes package, std::string_view invalidKey);

// Moves `file` into `folder` under base+ext, or base(2)+ext and so on when that is taken, never
// replacing anything (across file systems through a copy beside it). With `durable`, the folder
// is flushed before this returns, so the new name survives a power cut. Returns where it went;
// throws std::filesystem::filesystem_error.
std::filesystem::path moveToFreeName(const std::filesystem::path& file,
                                     const std::filesystem::path& folder, const std::string& base,
                                     const std::string& ext, bool durable = true);

// A temporary folder of the common scheme (TemporaryNames, `prefix` in its tail) made with mode
// 0700 directly inside the system's temporary folder, removed with everything in it when the
// object dies (removal errors are ignored); one left by a killed process is swept at start.
class TemporaryFolder {
public:
    // In the temporary folder, or in `base` when one is given (made when missing). Throws
    // std::filesystem::filesystem_error when the folder cannot be made.
    explicit TemporaryFolder(const std::string& prefix, const std::filesystem::path& base = {});
    // Names the folder without making it (the caller or a program it runs makes it); it is
    // still removed at the end.
    static TemporaryFolder named(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(TemporaryFolder&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    TemporaryFolder() = default;
    std::filesystem::path path_;
};

}  // namespace tavremul::ToolFiles
