#pragma once

// Unpacking archives from outside without ever writing outside the target folder. Entry names
// are reduced to relative paths first (a leading "/" dropped, "\" taken as a separator, ".."
// and NUL refused); every folder below the target is opened without following symbolic links
// and every file is created exclusively, so neither a link planted by the archive nor an
// existing file is ever written through or replaced; the entry count and the total size are
// capped. Used by the archive tool and the desk package download.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Error.h"
#include "foundation/ZipPackage.h"

namespace tavremul::SafeExtraction {

struct Limits {
    std::uint64_t maxEntries = 65535;                      // entries of any kind
    std::uint64_t maxTotalBytes = std::uint64_t(4) << 30;  // sum of the unpacked file sizes
};

// Why an archive was refused: a short English description and the code "archive_<kind>"
// ("archive_bad_entry" ...). File-system failures (an existing file, a folder that cannot be
// made, a full disk) are std::filesystem::filesystem_error instead, naming the path.
class Error : public tavremul::Error {
public:
    enum class Kind {
        badEntry,        // the name is absolute after all, holds "..", NUL, or is unusable
        damagedEntry,    // the zip reader refused the entry's data (method, encryption, damage,
                         // bytes shared with another entry)
        tooManyEntries,  // more entries than Limits::maxEntries
        tooLarge,        // the unpacked sizes add up to more than Limits::maxTotalBytes
    };
    Error(Kind kind, std::string entry);
    Kind kind() const { return kind_; }
    // The offending entry's name as the archive gives it (empty for the two caps).
    const std::string& entry() const { return entry_; }

private:
    Kind kind_;
    std::string entry_;
};

// The relative place of an archive entry: its path components (never empty, ".", ".." or
// holding "/" or NUL) and whether the name ends with a separator (a folder entry). No
// components means the target folder itself. Absent when the entry must be refused.
struct EntryPath {
    std::vector<std::string> components;
    bool folder = false;
    std::filesystem::path relative() const;
};
std::optional<EntryPath> entryPath(std::string_view name);

// Whether a symbolic link with this text is harmless: relative, without "..", so following it
// can only go down from the folder that holds it.
bool linkStaysInside(std::string_view text);

// The target folder, opened once; everything below it is reached with openat and O_NOFOLLOW.
class Tree {
public:
    // Opens an existing folder. Throws std::filesystem::filesystem_error.
    explicit Tree(const std::filesystem::path& root);
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Creates the folders of the path as needed (mode 0755 less the umask) and returns an open
    // descriptor of the last one, owned by the caller. A component that exists as anything but
    // a real folder fails.
    int openFolder(const std::vector<std::string>& components) const;
    // Writes a new file (0644 less the umask) at the path, creating its parent folders; an
    // existing file or link fails with EEXIST, nothing is replaced. A partly written file is
    // removed on failure.
    void writeFile(const std::vector<std::string>& components, ByteView bytes) const;
    // Opens a new file for writing as writeFile does and returns its descriptor (owned by the
    // caller), for content that is produced in pieces.
    int createFile(const std::vector<std::string>& components) const;

private:
    std::filesystem::path root_;
    int fd_ = -1;
};

struct Options {
    Limits limits;
    bool createFolderEntries = true;  // whether an entry ending in "/" makes its folder
};

// Unpacks a zip into the existing folder `target` in two passes: every name and the caps are
// checked before anything is written, so a refused archive leaves the folder untouched. Deflated
// entries are inflated as they stream into their files, so the caps bound them and not memory;
// one that does not give exactly its declared size is refused (damagedEntry) and its file
// removed. Returns the written files in archive order. Throws Error, or
// std::filesystem::filesystem_error (two entries for one file: EEXIST; what was written before
// stays).
std::vector<std::filesystem::path> extractZip(const ZipPackage& zip,
                                              const std::filesystem::path& target,
                                              const Options& options = {});

// Takes over what an outside program unpacked into `staging`, a private folder on the same file
// system as `target`: regular files and folders are moved into `target` at the same relative
// place (never replacing anything); a symbolic link is kept only when its text is relative and
// has no ".." (so it cannot lead out); anything else (devices, pipes, sockets, other links) is
// dropped. The caps are checked over the whole staging tree before anything moves. Returns the
// moved files. Throws Error or std::filesystem::filesystem_error. `staging` is left for the
// caller to remove.
std::vector<std::filesystem::path> adopt(const std::filesystem::path& staging,
                                         const std::filesystem::path& target,
                                         const Limits& limits = {});

}  // namespace tavremul::SafeExtraction
