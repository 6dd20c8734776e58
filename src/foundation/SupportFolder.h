#pragma once

#include <filesystem>

namespace tavremul {

// The per-user folder that holds every local state file of the application:
// ${XDG_DATA_HOME:-$HOME/.local/share}/Tavremul. Computed on every call (tests point
// XDG_DATA_HOME at a temporary folder); an XDG_DATA_HOME that is not absolute is ignored, as the
// XDG rules say.
std::filesystem::path supportFolder();

// The same folder, created with its missing parents; the folder itself gets mode 0700, also when
// it exists already. Every file in it is written with mode 0600 from its creation. Throws
// std::filesystem::filesystem_error when it cannot be created or made private.
std::filesystem::path ensureSupportFolder();

}  // namespace tavremul
