#pragma once

// An output file of the document tools while it is written: a hidden file made exclusively in
// the output's folder, which becomes the output only when committed. Dropped uncommitted it is
// removed, so a failure never leaves a partial output, and committing to a free name never
// replaces a file that appeared while the output was being written.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

class TemporaryOutput {
public:
    // Makes the hidden file beside `output`. Every failure, here and later, is
    // std::filesystem::filesystem_error naming `output`: the person knows that name, not the
    // temporary one.
    explicit TemporaryOutput(const std::filesystem::path& output);
    ~TemporaryOutput();
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    void write(ByteView bytes);
    // The open file, for writers that place their bytes themselves (pwrite); valid until commit.
    int fd() const { return fd_; }
    // Committing then only starts the file's way to the disk instead of waiting for it: for a
    // run of outputs made durable together at the end (syncAll), so that one file's flush
    // overlaps the making of the next.
    void deferSync() { deferSync_ = true; }
    // Waits until each file and the folders they are in are on the disk.
    static void syncAll(const std::vector<std::filesystem::path>& files);
    // Flushes the file to disk; it becomes `target`, replacing what is there.
    void commit(const std::filesystem::path& target);
    // Flushes the file to disk; it becomes folder/base+ext, or base(2)+ext and so on when that
    // is taken, never replacing anything. Returns where it went.
    std::filesystem::path commitToFreeName(const std::filesystem::path& folder,
                                           const std::string& base, const std::string& ext);

private:
    void syncAndClose();

    std::filesystem::path output_;
    std::optional<std::filesystem::path> path_;  // until committed
    int fd_ = -1;
    bool deferSync_ = false;
};

}  // namespace tavremul
