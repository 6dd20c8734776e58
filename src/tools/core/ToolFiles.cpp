/*
 * Moves, copies and reads files for the document tools, builds free names and file URLs, and owns
 * temporary folders. A move first tries a rename that refuses to replace. When the file systems do
 * not allow that, it copies the file to a temporary name in the destination folder, gives the copy
 * its final name and removes the source last. Failures of system calls carry errno in a
 * filesystem_error, while a package without its content entry, or a missing one, is a ToolError.
 */
#include "tools/core/ToolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "foundation/AtomicFile.h"
#include "foundation/DurableRename.h"
#include "foundation/TemporaryNames.h"
#include "foundation/ZipPackage.h"
#include "tools/core/ToolError.h"

namespace tavremul::ToolFiles {

namespace fs = std::filesystem;

namespace {

// Takes the error as a number, so a caller can save errno before a close or unlink overwrites it.
// The generic category lets handlers compare the code with std::errc values.
[[noreturn]] void toolFilesFail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// lstat looks at a link itself, so a dangling link counts as taken. Only ENOENT proves the name
// absent.
bool taken(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Copies `file` into a new temporary in `folder` (flushed with `flush`), whose path it returns;
// leaves nothing behind when that fails. `target` names the failure.
fs::path copyBeside(const fs::path& file, const fs::path& folder, const std::string& ext,
                    bool flush, const fs::path& target) {
    // With O_NOFOLLOW a symbolic link fails here instead of having its target copied.
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) toolFilesFail("cannot read file", file, errno);
    fs::path temporary;
    // The temporary must be in the destination folder: the later rename or link works only within
    // one file system.
    const int out = TemporaryNames::createFile(folder, 0644, temporary, ext);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        toolFilesFail("cannot move file", target, err);
    }
    char buffer[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        ssize_t done = 0;
        // write may accept fewer bytes than asked. After 40000 of 65536, the next call sends the
        // remaining 25536 from offset 40000.
        while (done < n) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
        // The break above leaves only the write loop; this one ends the copy.
        if (err) break;
    }
    ::close(in);
    // The data reaches the disk before the file gets its final name, so a power cut cannot leave
    // that name on missing contents.
    if (!err && flush && ::fsync(out) != 0) err = errno;
    // close can report a delayed write error. The first error is kept, and the descriptor is
    // closed in either case.
    if (::close(out) != 0 && !err) err = errno;
    if (err) {
        ::unlink(temporary.c_str());
        toolFilesFail("cannot copy file", target, err);
    }
    return temporary;
}

}  // namespace

std::string baseName(const fs::path& file) {
    return file.filename().stem().string();
}

std::string extension(const fs::path& file) {
    return file.filename().extension().string();
}

std::string lowerExtension(const fs::path& file) {
    std::string ext = extension(file);
    // A name such as "scan." has the extension ".", which becomes empty here, the same as for
    // "scan".
    if (!ext.empty()) ext.erase(0, 1);
    return asciiLower(ext);
}

// Nothing reserves the returned name, so the answer holds only at the moment of the check.
// moveToFreeName does not rely on it and lets the rename itself decide.
fs::path freeName(const fs::path& folder, const std::string& base, const std::string& ext) {
    fs::path candidate = folder / (base + ext);
    for (int n = 2; taken(candidate); ++n) {
        candidate = folder / (base + "(" + std::to_string(n) + ")" + ext);
    }
    return candidate;
}

std::string fileURL(const fs::path& absolute) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const unsigned char c : absolute.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

Bytes readWholeFile(const fs::path& file, std::size_t limit) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) toolFilesFail("cannot read file", file, errno);
    if (S_ISDIR(st.st_mode)) toolFilesFail("cannot read file", file, EISDIR);
    // Checked before any reading; a file of exactly `limit` bytes passes. The limit goes to the
    // read as well, since the file can grow after stat.
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        toolFilesFail("cannot read file", file, EFBIG);
    auto bytes = readFileBytes(file, limit);
    // An error code of zero would mean success, so EIO stands in when errno is not set.
    if (!bytes) toolFilesFail("cannot read file", file, errno ? errno : EIO);
    return std::move(*bytes);
}

Bytes contentXmlOf(Bytes package, std::string_view invalidKey) {
    const ZipPackage zip(std::move(package));
    // The name must match exactly, including case and folder: "x/content.xml" does not count. The
    // first match wins.
    for (const ZipPackage::Entry& entry : zip.entries) {
        if (entry.name == "content.xml") return zip.contents(entry);
    }
    throw ToolError::fromKey(invalidKey);
}

Bytes contentXmlOf(const fs::path& file, std::string_view notFoundKey,
                   std::string_view invalidKey) {
    std::error_code ec;
    // This overload of exists returns false instead of throwing, so a path whose status cannot be
    // read is also reported with `notFoundKey`.
    if (!fs::exists(file, ec)) throw ToolError::fromKey(notFoundKey);
    return contentXmlOf(readWholeFile(file), invalidKey);
}

fs::path moveToFreeName(const fs::path& file, const fs::path& folder, const std::string& base,
                        const std::string& ext, bool durable) {
    // Numbers the names as freeName does: 1 gives "a.pdf", 2 gives "a(2).pdf".
    const auto nameAt = [&](int n) {
        return folder / (n == 1 ? base + ext : base + "(" + std::to_string(n) + ")" + ext);
    };
    // Reports a folder's failed flush after the file took its name: the move stands.
    const auto flushed = [](const std::exception& e) { std::cerr << e.what() << '\n'; };
    int n = 1;
    for (;; ++n) {
        int err = 0;
        if (durable) {
            try {
                // A FolderFlushError leaves err at 0, so the loop returns the name just taken
                // instead of trying another.
                err = renameNoReplaceDurably(file, nameAt(n));
            } catch (const FolderFlushError& e) {
                flushed(e);
            }
        } else if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, nameAt(n).c_str(),
                               RENAME_NOREPLACE) != 0) {
            err = errno;
        }
        if (err == 0) return nameAt(n);
        // The kernel tests and takes the name in one step, so a file created by another process at
        // any moment just leads to the next number.
        if (err == EEXIST) continue;
        // EXDEV: the folder is on another file system; EINVAL: its file system refuses
        // RENAME_NOREPLACE (NFS). A whole copy beside the destination takes the name below, so a
        // kill during the copy leaves no partial file under a name the person sees.
        if (err != EXDEV && err != EINVAL) toolFilesFail("cannot move file", nameAt(n), err);
        break;
    }
    const fs::path temporary = copyBeside(file, folder, ext, durable, nameAt(n));
    // n continues from the first loop, so names already found taken are not tried again.
    for (;; ++n) {
        const fs::path target = nameAt(n);
        // link(2) never replaces either, and works where RENAME_NOREPLACE is refused.
        int err = 0;
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
            0) {
            err = errno;
            // link fails with EEXIST on a taken name, which the code below treats like a refused
            // rename. After it succeeds the file has two names, and the temporary one is dropped.
            if (err == EINVAL && ::link(temporary.c_str(), target.c_str()) == 0) {
                ::unlink(temporary.c_str());
                err = 0;
            } else if (err == EINVAL) {
                err = errno;
            }
        }
        if (err == EEXIST) continue;
        if (err != 0) {
            ::unlink(temporary.c_str());
            toolFilesFail("cannot move file", target, err);
        }
        // The folder is flushed before the source is removed, so that a power cut between the two
        // steps leaves at least one complete file.
        if (durable) {
            try {
                syncFolder(folder);
            } catch (const fs::filesystem_error& e) {
                flushed(e);
            }
        }
        ::unlink(file.c_str());
        return target;
    }
}

TemporaryFolder::TemporaryFolder(const std::string& prefix, const fs::path& within) {
    if (!within.empty()) fs::create_directories(within);
    const fs::path base = within.empty() ? fs::temp_directory_path() : within;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path candidate = base / TemporaryNames::make(prefix);
        // mkdir is both the test and the creation, so an existing folder is never adopted. Only a
        // name collision is retried, up to eight attempts in all.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            // Set only after success: the destructor then removes nothing this object did not
            // make.
            path_ = candidate;
            return;
        }
        if (errno != EEXIST) toolFilesFail("cannot create folder", candidate, errno);
    }
    toolFilesFail("cannot create folder", base, EEXIST);
}

TemporaryFolder TemporaryFolder::named(const std::string& prefix) {
    // Starts with an empty path. The move constructor clears its source, so a single object stays
    // responsible for the removal.
    TemporaryFolder folder;
    folder.path_ = fs::temp_directory_path() / TemporaryNames::make(prefix);
    return folder;
}

TemporaryFolder::~TemporaryFolder() {
    // A moved-from object has an empty path and owns nothing.
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code form does not throw on file system errors, and a folder that was never made
    // is not an error.
    fs::remove_all(path_, ignored);
}

}  // namespace tavremul::ToolFiles
