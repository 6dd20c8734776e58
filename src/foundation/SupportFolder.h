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

// A folder with its missing parents, for a file about to be written. When it is the support
// folder or inside it, the support folder is made as ensureSupportFolder() makes it and every
// folder below it is created 0700, so that no path (a background start, a crash record, a cache
// write) ever makes the support folder or a folder in it readable by others. Elsewhere the
// parents are made as usual and the folder itself 0700. Throws std::filesystem::filesystem_error.
void ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace tavremul
