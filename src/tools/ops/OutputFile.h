#pragma once

// Writing a finished output of the document tools.

#include <filesystem>

#include "foundation/AtomicFile.h"
#include "foundation/Bytes.h"

namespace tavremul::ToolOutput {

// Writes the whole output atomically (a failure leaves no partial file). A failure is the file
// system's error naming `destination`, not the temporary file beside it.
inline void write(const std::filesystem::path& destination, ByteView bytes) {
    try {
        writeFileAtomically(destination, bytes);
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::filesystem::filesystem_error("cannot write the file", destination, e.code());
    }
}

}  // namespace tavremul::ToolOutput
