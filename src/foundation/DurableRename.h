#pragma once

// A new name is on the disk only once the folder that holds it is: a rename whose folder was not
// flushed can be undone by a power cut even though the file's bytes were synced. Every rename
// that finishes a write (an output, a record, a file moved aside) goes through here, and success
// is reported only after the folder's flush.

#include <filesystem>
#include <functional>

namespace tavremul {

// Flushes the folder itself (its entries) to the disk. A file system that cannot flush a folder
// (EINVAL, ENOTSUP) is taken as done. Throws std::filesystem::filesystem_error otherwise.
void syncFolder(const std::filesystem::path& folder);

// The rename was done but a folder's flush after it failed: the file is under its new name (and
// gone from the old one), only its survival of a power cut is in doubt. Callers treat the move as
// made and report the flush failure; they never remove the moved file.
class FolderFlushError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// rename(2) of `from` to `to` (replacing what `to` names), then the flush of the folder of `to`
// and, when it differs, of the folder `from` left. Throws std::filesystem::filesystem_error with
// `what` naming the failed step; when the rename itself failed, `from` is still in place. A failed
// flush after the rename throws FolderFlushError.
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// renameat2(2) with RENAME_NOREPLACE, then the same flushes. 0 when moved; the errno of the
// rename when it failed (EEXIST: `to` exists; EXDEV: another file system), nothing moved. A
// failed flush after the move throws FolderFlushError.
int renameNoReplaceDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Test seam: called with every folder flushed (before the flush), on the flushing thread.
void setFolderSyncObserverForTesting(std::function<void(const std::filesystem::path&)> observer);

}  // namespace tavremul
