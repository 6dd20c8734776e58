#include "tools/core/ToolFiles.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "foundation/AtomicFile.h"
#include "foundation/DurableRename.h"
#include "foundation/TemporaryNames.h"
#include "foundation/ZipPackage.h"
#include "tools/core/ToolError.h"

namespace tavremul::ToolFiles {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void toolFilesFail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

bool taken(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Copies `from` to a new file `to` (created exclusively); false with errno set when `to`
// exists, or after removing a partial copy on any other failure.
bool copyExclusive(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) toolFilesFail("cannot read file", from, errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        errno = err;
        return false;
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
        while (done < n) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (err) {
        ::unlink(to.c_str());
        toolFilesFail("cannot copy file", to, err);
    }
    return true;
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
    if (!ext.empty()) ext.erase(0, 1);
    return asciiLower(ext);
}

fs::path freeName(const fs::path& folder, const std::string& base, const std::string& ext) {
    fs::path candidate = folder / (base + ext);
    for (int n = 2; taken(candidate); ++n) {
        candidate = folder / (base + "(" + std::to_string(n) + ")" + ext);
    }
    return candidate;
}

std::string uuidString() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 0x0F]);
    }
    return out;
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
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        toolFilesFail("cannot read file", file, EFBIG);
    auto bytes = readFileBytes(file, limit);
    if (!bytes) toolFilesFail("cannot read file", file, errno ? errno : EIO);
    return std::move(*bytes);
}

Bytes contentXmlOf(Bytes package, std::string_view invalidKey) {
    const ZipPackage zip(std::move(package));
    for (const ZipPackage::Entry& entry : zip.entries) {
        if (entry.name == "content.xml") return zip.contents(entry);
    }
    throw ToolError::fromKey(invalidKey);
}

Bytes contentXmlOf(const fs::path& file, std::string_view notFoundKey,
                   std::string_view invalidKey) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw ToolError::fromKey(notFoundKey);
    return contentXmlOf(readWholeFile(file), invalidKey);
}

fs::path moveToFreeName(const fs::path& file, const fs::path& folder, const std::string& base,
                        const std::string& ext, bool durable) {
    // Across file systems the file is first copied whole into a temporary beside its
    // destination, which then takes the free name: a kill during the copy leaves no partial
    // file under a name the person sees.
    fs::path moving = file;
    bool copied = false;
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? base + ext : base + "(" + std::to_string(n) + ")" + ext;
        const fs::path target = folder / name;
        int err = 0;
        if (durable) {
            try {
                err = renameNoReplaceDurably(moving, target);
            } catch (const FolderFlushError& e) {
                // Moved all the same: the file is under its new name, only its flush failed.
                std::cerr << e.what() << '\n';
            }
        } else if (::renameat2(AT_FDCWD, moving.c_str(), AT_FDCWD, target.c_str(),
                               RENAME_NOREPLACE) != 0) {
            err = errno;
        }
        if (err == 0) {
            if (copied) ::unlink(file.c_str());
            return target;
        }
        if (err == EEXIST) continue;
        if (err == EXDEV && !copied) {
            fs::path temporary;
            const int fd = TemporaryNames::createFile(folder, 0644, temporary, ext);
            if (fd < 0) toolFilesFail("cannot move file", target, errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            try {
                copyExclusive(file, temporary);
                const int out = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                const bool synced = out >= 0 && ::fsync(out) == 0;
                const int syncErr = errno;
                if (out >= 0) ::close(out);
                if (!synced) toolFilesFail("cannot move file", target, syncErr);
            } catch (...) {
                ::unlink(temporary.c_str());
                throw;
            }
            moving = temporary;
            copied = true;
            --n;  // the same name again, now from beside it
            continue;
        }
        if (err != EINVAL || copied) {
            if (copied) ::unlink(moving.c_str());
            toolFilesFail("cannot move file", target, err);
        }
        // No RENAME_NOREPLACE on this file system: an exclusive copy under the name itself.
        if (copyExclusive(file, target)) {
            ::unlink(file.c_str());
            if (durable) syncFolder(folder);
            return target;
        }
        if (errno != EEXIST) toolFilesFail("cannot move file", target, errno);
    }
}

TemporaryFolder::TemporaryFolder(const std::string& prefix, const fs::path& within) {
    if (!within.empty()) fs::create_directories(within);
    const fs::path base = within.empty() ? fs::temp_directory_path() : within;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const fs::path candidate = base / TemporaryNames::make(prefix);
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            path_ = candidate;
            return;
        }
        if (errno != EEXIST) toolFilesFail("cannot create folder", candidate, errno);
    }
    toolFilesFail("cannot create folder", base, EEXIST);
}

TemporaryFolder TemporaryFolder::named(const std::string& prefix) {
    TemporaryFolder folder;
    folder.path_ = fs::temp_directory_path() / TemporaryNames::make(prefix);
    return folder;
}

TemporaryFolder::~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace tavremul::ToolFiles
