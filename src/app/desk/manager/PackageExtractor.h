#pragma once

// An envelope's package: one zip archive of its files, downloaded, checked against the SHA-256
// digest the source announced, saved under a name made from the envelope's title and unpacked
// into a new folder beside it. These operations are pure or touch only the paths they are given,
// so any thread may call them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Error.h"

namespace tavremul {

// The saved archive and the unpacked files, in the order of the archive's entries.
struct PackageDownload {
    std::filesystem::path zip;
    std::vector<std::filesystem::path> files;
};

// A package refused: its digest did not match ("desk_package_hash_mismatch") or an entry would
// not stay inside the extraction folder ("desk_package_bad_entry"). The message is localized;
// the code is the key.
class PackageError : public Error {
public:
    explicit PackageError(std::string message, std::string code = {})
        : Error(std::move(message), std::move(code)) {}
    // The error with the text of `key`.
    static PackageError fromKey(const char* key);
};

namespace PackageExtractor {

// Longest title part of a file name, in characters; and in UTF-8 bytes, which leaves room for
// " (n)" and ".zip" within the 255-byte name limit of Linux file systems.
inline constexpr int maxNameCharacters = 80;
inline constexpr std::size_t maxNameBytes = 200;

// A digest given as 64 hexadecimal digits (either case) or as standard Base64 of 32 bytes, as
// 64 upper-case hexadecimal digits; absent for anything else (surrounding white space is
// ignored).
std::optional<std::string> hex(const std::optional<std::string>& text);

// Whether the SHA-256 of `bytes` equals the announced digest; false when there is none or it is
// unreadable, so nothing unchecked is ever kept.
bool digestMatches(ByteView bytes, const std::optional<std::string>& expected);

// A safe file name from an envelope title: "/", "\", ":", NUL and every character holding a
// control or format scalar become "_"; blanks and then dots are trimmed from both ends; at most
// maxNameCharacters characters and maxNameBytes bytes; "paket" when nothing is left.
std::string fileName(const std::optional<std::string>& title);

// `path` when nothing (not even a dangling link) is there; else the first free "name (n).ext"
// in the same folder, n = 2, 3, ... (the extension is the text from the name's last dot).
std::filesystem::path uniquePath(const std::filesystem::path& path);
// The same for a folder, whose name has no extension: "Sözleşme v1.2 (2)".
std::filesystem::path uniqueFolderPath(const std::filesystem::path& path);

// Unpacks the zip file at `zip` into the existing folder `into`. Every name is checked before
// anything is written: a name beginning with "/" or "\", one that leads out of the folder, and an
// archive past the entry or size caps throw PackageError("desk_package_bad_entry") and leave the
// folder empty. Folder entries create nothing by themselves; files are created exclusively,
// never through a symbolic link. Returns the written files in archive order. The zip reader's
// errors (ZipPackage::ZipError) and file-system errors (std::filesystem::filesystem_error; two
// entries for one file) are thrown as they are; what was written before stays.
std::vector<std::filesystem::path> extract(const std::filesystem::path& zip,
                                           const std::filesystem::path& into);
// The same for the archive's bytes.
std::vector<std::filesystem::path> extract(Bytes zip, const std::filesystem::path& into);

// Saves checked package bytes into `folder` as the free "<baseName>.zip" (never replacing a
// file), creates the free folder "<baseName>" beside it and unpacks the bytes there (so the
// package is held in memory once). When unpacking fails, the archive and the folder are removed
// before the error is thrown.
PackageDownload save(Bytes bytes, const std::string& baseName, const std::filesystem::path& folder);

}  // namespace PackageExtractor
}  // namespace tavremul
