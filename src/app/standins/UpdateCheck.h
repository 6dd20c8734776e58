#pragma once

// STAND-IN until the verified update path is built (src/support): no update check runs, and no
// installer package passes the check, so "--paket-dogrula" never answers "OK" by accident.

#include <filesystem>
#include <optional>
#include <string>

namespace tavremul {

namespace UpdatePrompt {
// The update check with its dialog, GUI thread; `manual` false says nothing when current.
inline void check(bool /*manual*/) {}
}  // namespace UpdatePrompt

namespace UpdateVerification {
// Absent when the package passes its SHA-256 and signature checks, else the error text.
inline std::optional<std::string> verify(const std::filesystem::path& /*package*/,
                                         const std::string& /*expectedSHA256*/) {
    return std::string("the installer package check is not part of this build yet");
}
}  // namespace UpdateVerification

}  // namespace tavremul
