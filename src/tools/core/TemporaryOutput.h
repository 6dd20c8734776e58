#pragma once

// An output file of the document tools while it is written: a hidden file made exclusively in
// the output's folder, which becomes the output only when committed. Dropped uncommitted it is
// removed, so a failure never leaves a partial output, and committing to a free name never
// replaces a file that appeared while the output was being written.

#include <filesystem>
#include <optional>
#include <string>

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
};

}  // namespace tavremul
