#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/Bytes.h"

namespace tavremul {

// Writes a whole file atomically: a temporary file in the same folder (TemporaryNames) is
// written, flushed to disk and renamed over the target, and the folder is flushed, so a reader
// sees the old file or the new one, a failure never leaves a partial target, and once this
// returns the new file survives a power cut. The new file gets `mode` (before any byte is written).
// Throws std::filesystem::filesystem_error on failure; the temporary file is then removed.
void writeFileAtomically(const std::filesystem::path& target, ByteView contents,
                         unsigned mode = 0644);
void writeFileAtomically(const std::filesystem::path& target, std::string_view contents,
                         unsigned mode = 0644);

// Reads a whole regular file, at most `limit` bytes; absent when it cannot be opened or read or
// is larger than the limit.
std::optional<Bytes> readFileBytes(const std::filesystem::path& path,
                                   std::size_t limit = std::size_t(1) << 30);

}  // namespace tavremul
