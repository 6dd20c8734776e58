#pragma once

// The archive operations of the document tools: one flat zip from a set of files, and unpacking
// an archive into a new folder beside it (zip and gzip in this process; tar through
// /usr/bin/tar and 7z/RAR through 7-Zip, each into a private staging folder whose content is
// then taken over by the safe extraction core). Blocking; never call them on the GUI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/SafeExtraction.h"

namespace tavremul::Archive {

// The extensions the extraction tool offers, with their dots: ".zip", ".tar", ".gz", ".tgz",
// ".rar", ".7z".
const std::vector<std::string>& extractableExtensions();

// Where a 7-Zip program is looked for, in order.
const std::vector<std::filesystem::path>& sevenZipPlaces();

// Writes one flat zip of the given files (folders and missing files are skipped; equal names,
// compared without regard to ASCII letter case, get (2), (3) ... before the extension). Every
// file is read and the archive built before anything is written, and the archive then replaces
// the destination atomically, so a destination that is also one of the files is zipped with its
// old content and never lost. Throws std::filesystem errors and ZipPackage::ZipError (too large).
void createZip(const std::vector<std::filesystem::path>& files,
               const std::filesystem::path& archive);

// Unpacks `archive` into a new folder named after it without its last extension, in `into` or
// beside the archive: "data", then "data(2)", "data(3)" ... The folder is made in one step, so
// two extractions never share one. Returns the folder. On failure an empty folder is removed
// again. Throws ToolError ("tools_err_archive_not_found", "tools_err_tar_failed",
// "tools_err_7zip_required_mac", "tools_err_unsupported_archive",
// "tools_err_archive_limits") and std::filesystem errors.
std::filesystem::path extract(const std::filesystem::path& archive,
                              const std::optional<std::filesystem::path>& into = std::nullopt,
                              const SafeExtraction::Limits& limits = {});

}  // namespace tavremul::Archive
