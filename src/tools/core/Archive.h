#pragma once

// The archive operations of the document tools: one flat zip from a set of files, and unpacking
// an archive into a new folder beside it, all in this process: zip with our own reader, a lone
// gzip file with our own inflater, and tar (plain or compressed), 7z and RAR with libarchive,
// written by the safe extraction rules (no owners or set-id bits, nothing outside the folder,
// nothing through a link). Blocking; never call them on the GUI thread.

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

// Writes one flat zip of the given files (folders, pipes and missing files are skipped; equal
// names, compared without regard to ASCII letter case, get (2), (3) ... before the extension).
// Each file is streamed into a hidden file beside the destination (deflated when smaller, stored
// otherwise), which replaces the destination atomically when the archive is finished, so a
// destination that is also one of the files is zipped with its old content and never lost, and
// memory stays at a few blocks whatever the files' sizes; files and archives of 4 GiB or more and
// 65,535 files or more are written as zip64. Throws std::filesystem errors; the destination is
// then as it was and no hidden file remains.
void createZip(const std::vector<std::filesystem::path>& files,
               const std::filesystem::path& archive);

// Unpacks `archive` into a new folder named after it without its last extension, in `into` or
// beside the archive: "data", then "data(2)", "data(3)" ... The folder is made in one step, so
// two extractions never share one. Returns the folder. The entry count and the declared sizes
// are checked against `limits` before anything is written. A tar, 7z or RAR archive is unpacked
// whole or not at all; a zip stops at a failing entry with what came before it kept. On failure
// an empty folder is removed again. Throws ToolError ("tools_err_archive_not_found",
// "tools_err_tar_failed", "tools_err_archive_damaged" with 7Z or RAR,
// "tools_err_unsupported_archive" with the extension or the refused entry's name,
// "tools_err_archive_link_outside" with the link's name, "tools_err_archive_limits") and
// std::filesystem errors.
std::filesystem::path extract(const std::filesystem::path& archive,
                              const std::optional<std::filesystem::path>& into = std::nullopt,
                              const SafeExtraction::Limits& limits = {});

}  // namespace tavremul::Archive
