/*
 * Replaces a file in one step and reads a file under a size limit. The writer fills a temporary
 * file in the target's own folder, sets its mode, writes, flushes and closes it, and only then
 * renames it, so the target's name never points at half-written data. A failure on the way removes
 * the temporary file and ends in a filesystem_error.
 */
#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "foundation/DurableRename.h"
#include "foundation/TemporaryNames.h"

namespace tavremul {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void atomicFileFail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace

void writeFileAtomically(const fs::path& target, ByteView contents, unsigned mode) {
    // A bare file name has an empty parent; "." keeps the temporary file in the same folder as the
    // target, which a plain rename needs.
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::path temp;
    const int fd = TemporaryNames::createFile(folder, mode, temp);
    if (fd < 0) atomicFileFail("cannot create temporary file", folder, errno);
    // The umask may have narrowed the mode; the caller's mode is what the file must carry.
    if (::fchmod(fd, mode) != 0) {
        // Saved first, since close and unlink may overwrite errno before it is reported.
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        atomicFileFail("cannot set file mode", temp, err);
    }
    const std::uint8_t* p = contents.data();
    std::size_t left = contents.size();
    // write may take fewer bytes than asked, so the loop advances by what was accepted; an
    // interrupted call is repeated.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            atomicFileFail("cannot write file", temp, err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a power cut could leave the new name on an
    // empty or partial file.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        atomicFileFail("cannot flush file", temp, err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        atomicFileFail("cannot close file", temp, err);
    }
    try {
        renameDurably(temp, target);
    } catch (const fs::filesystem_error&) {
        ::unlink(temp.c_str());  // already gone when only the folder's flush failed
        throw;
    }
}

void writeFileAtomically(const fs::path& target, std::string_view contents, unsigned mode) {
    writeFileAtomically(
        target, ByteView(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()),
        mode);
}

std::optional<Bytes> readFileBytes(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    Bytes out;
    // The reported size is only a hint for the reservation; the limit is enforced below on the
    // bytes actually read, because the file may grow meanwhile.
    out.reserve(static_cast<std::size_t>(st.st_size) <= limit ? static_cast<std::size_t>(st.st_size)
                                                              : 0);
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

}  // namespace tavremul
