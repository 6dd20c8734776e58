#pragma once

// Writing a finished output of the document tools.

#include <filesystem>
#include <string>

#include "foundation/AtomicFile.h"
#include "foundation/Bytes.h"
#include "tools/core/TemporaryOutput.h"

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

// Writes the whole output into `folder` as base+ext, or base(2)+ext and so on when that is
// taken, never replacing a file (not even one made while this one was written). A failure leaves
// no file and names folder/base+ext. Returns where the output went.
inline std::filesystem::path writeToFreeName(const std::filesystem::path& folder,
                                             const std::string& base, const std::string& ext,
                                             ByteView bytes) {
    TemporaryOutput file(folder / (base + ext));
    file.write(bytes);
    return file.commitToFreeName(folder, base, ext);
}

}  // namespace tavremul::ToolOutput
