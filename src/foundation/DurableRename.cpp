/*
 * Renames files and then flushes the folders involved, so the new name survives a power cut. Both
 * rename functions make the system call first and share one flushing step, which converts its
 * failures into a separate error type because the move has already happened. The folder flush can
 * also be called alone, and reports each folder to an optional observer guarded by a mutex.
 */
#include "foundation/DurableRename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace tavremul {

namespace fs = std::filesystem;

namespace {

std::mutex& observerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const fs::path&)>& folderSyncObserver() {
    static std::function<void(const fs::path&)> observer;
    return observer;
}

[[noreturn]] void durableRenameFail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// A bare name such as "out.pdf" has an empty parent, which cannot be opened, so the current folder
// stands in.
fs::path folderOf(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

// Called after the rename: a failure here is a FolderFlushError, the move itself stands.
void syncBoth(const fs::path& from, const fs::path& to) {
    try {
        const fs::path target = folderOf(to);
        // The folder with the new name goes first; if its flush fails, the source folder is not
        // flushed.
        syncFolder(target);
        const fs::path source = folderOf(from);
        std::error_code ec;
        // Different spellings of one folder, such as "a" and "./a", are flushed once. If the
        // comparison itself fails, it yields false and the source is flushed as well.
        if (source != target && !fs::equivalent(source, target, ec)) syncFolder(source);
    } catch (const fs::filesystem_error& e) {
        throw FolderFlushError("cannot flush folder", e.path1(), e.code());
    }
}

}  // namespace

void syncFolder(const fs::path& folder) {
    {
        // The observer runs under this lock, so it must not flush a folder or replace the observer
        // itself. The lock is released before the disk work.
        std::scoped_lock lock(observerMutex());
        if (folderSyncObserver()) folderSyncObserver()(folder);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) durableRenameFail("cannot flush folder", folder, errno);
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Saved at once, since close may overwrite errno.
        err = errno;
        break;
    }
    ::close(fd);
    if (err != 0 && err != EINVAL && err != ENOTSUP)
        durableRenameFail("cannot flush folder", folder, err);
}

void renameDurably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        durableRenameFail("cannot replace file", to, errno);
    syncBoth(from, to);
}

int renameNoReplaceDurably(const fs::path& from, const fs::path& to) {
    // A failed rename is returned, not thrown, so a caller can react to an existing target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return errno;
    syncBoth(from, to);
    return 0;
}

// An empty function turns observing off.
void setFolderSyncObserverForTesting(std::function<void(const fs::path&)> observer) {
    std::scoped_lock lock(observerMutex());
    folderSyncObserver() = std::move(observer);
}

}  // namespace tavremul
