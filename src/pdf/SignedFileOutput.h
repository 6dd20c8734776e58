#pragma once

// Writing a signed PDF file: the input copied into a temporary file beside the target (by the
// kernel where it can), hashed from the copy while the next range is copied, the update appended,
// the copied bytes flushed early, and the file put in the target's place once the signature is
// in. The layout of the update itself is PdfIncremental's.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "foundation/Bytes.h"
#include "pdf/PdfInput.h"

namespace tavremul::PdfIncremental {

// Throws std::filesystem::filesystem_error for `path` with the errno `err`.
[[noreturn]] void fileFailure(const char* what, const std::filesystem::path& path, int err);

// The file to sign, checked before the reader opens it: a regular file of at most `limit` bytes.
void requireReadable(const std::filesystem::path& path, std::uint64_t limit);

// A new temporary file beside the target, removed unless it replaced the target.
class TemporaryFile {
public:
    // Created private, then given `mode`.
    TemporaryFile(const std::filesystem::path& target, unsigned mode);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    [[noreturn]] void fail(const char* what, int err) { fileFailure(what, path_, err); }

    // Flushes to the disk and puts the file in the target's place.
    void commit(const std::filesystem::path& target);

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Writes every byte; 0, or the errno of the failure.
int writeAll(int fd, const std::uint8_t* p, std::size_t left);

// The bytes appended after the input (alive until writeHashing returns) and where the "<" of
// their /Contents placeholder lies in them.
struct Appended {
    const Bytes* bytes = nullptr;
    std::int64_t contentsAt = 0;
};

// Writes the input and then the update to `temp`, and gives the SHA-256 of the signed ranges:
// the whole input and the update without its /Contents placeholder. `update` runs once the input
// is in the file, while the hash catches up, and gives the update; `check` runs once everything
// is in the file, while the hash catches up and the copy is flushed.
Bytes writeHashing(TemporaryFile& temp, const std::filesystem::path& source, const PdfInput& input,
                   const std::function<Appended()>& update, const std::function<void()>& check);

}  // namespace tavremul::PdfIncremental
