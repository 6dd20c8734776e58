#include "tools/core/Archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

#include "foundation/RawDeflate.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "tools/core/TemporaryOutput.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::Archive {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void archiveFail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

ToolError limitsError() {
    return ToolError::fromKey("tools_err_archive_limits");
}

// The refusals of the safe extraction core as this tool words them.
[[noreturn]] void rethrowRefusal(const SafeExtraction::Error& e) {
    switch (e.kind()) {
        case SafeExtraction::Error::Kind::tooManyEntries:
        case SafeExtraction::Error::Kind::tooLarge:
            throw limitsError();
        default:
            throw ToolError::fromKey("tools_err_unsupported_archive", e.entry());
    }
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// The folder `parent`/`base`, or `base`(2), `base`(3) ... made in one step at the first free
// name.
fs::path makeUniqueFolder(const fs::path& parent, const std::string& base) {
    for (int n = 1;; ++n) {
        const fs::path candidate = parent / (n == 1 ? base : base + "(" + std::to_string(n) + ")");
        if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
        if (errno != EEXIST) archiveFail("cannot create folder", candidate, errno);
    }
}

// --- zip -----------------------------------------------------------------------------------

void unzip(const fs::path& archive, const fs::path& target, const SafeExtraction::Limits& limits) {
    std::optional<ZipPackage> zip;
    try {
        zip.emplace(ToolFiles::readWholeFile(archive));
    } catch (const ZipPackage::ZipError&) {
        throw ToolError::fromKey("tools_err_unsupported_archive",
                                 "." + ToolFiles::lowerExtension(archive));
    }
    try {
        SafeExtraction::extractZip(*zip, target, {limits, true});
    } catch (const SafeExtraction::Error& e) {
        rethrowRefusal(e);
    }
}

// --- gzip ----------------------------------------------------------------------------------

// Unpacks every member of a gzip file into the new file `name` in `target`; each member's
// CRC-32 and length are checked. A damaged file leaves nothing behind.
void gunzip(ByteView data, const fs::path& target, const std::string& name,
            const SafeExtraction::Limits& limits) {
    const auto tarFailed = [] { return ToolError::fromKey("tools_err_tar_failed"); };
    if (data.size() < 18 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08) {
        throw tarFailed();
    }
    const SafeExtraction::Tree tree(target);
    const int fd = tree.createFile({name});
    const fs::path written = target / name;
    std::uint64_t total = 0;
    bool overLimit = false;
    bool writeFailed = false;
    try {
        std::size_t at = 0;
        while (true) {
            const ByteView member = data.subspan(at);
            const std::uint8_t flags = member[3];
            std::size_t pos = 10;
            if (flags & 4) pos = 12 + (std::size_t(member[10]) | (std::size_t(member[11]) << 8));
            const auto skipZeroTerminated = [&] {
                while (pos < member.size() && member[pos] != 0) ++pos;
                ++pos;
            };
            if (flags & 8) skipZeroTerminated();
            if (flags & 16) skipZeroTerminated();
            if (flags & 2) pos += 2;
            if (member.size() < 8 || pos >= member.size() - 8) throw tarFailed();

            uLong crc = crc32(0L, Z_NULL, 0);
            std::uint64_t length = 0;
            const auto r = RawDeflate::inflate(member.subspan(pos), [&](ByteView chunk) {
                total += chunk.size();
                if (total > limits.maxTotalBytes) {
                    overLimit = true;
                    return false;
                }
                for (std::size_t done = 0; done < chunk.size();) {
                    const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        writeFailed = true;
                        return false;
                    }
                    done += static_cast<std::size_t>(n);
                }
                crc = crc32(crc, chunk.data(), static_cast<uInt>(chunk.size()));
                length += chunk.size();
                return true;
            });
            if (overLimit) throw limitsError();
            if (writeFailed) archiveFail("cannot write file", written, errno ? errno : EIO);
            const std::size_t end = pos + r.consumed;
            if (!r.ok || member.size() - end < 8) throw tarFailed();
            // The trailer: CRC-32 and length modulo 2^32 of this member's content.
            if (u32(member, end) != static_cast<std::uint32_t>(crc) ||
                u32(member, end + 4) != static_cast<std::uint32_t>(length)) {
                throw tarFailed();
            }
            at += end + 8;
            const ByteView rest = data.subspan(at);
            // Another member follows (concatenated gzip files); anything else is padding.
            if (rest.size() < 18 || rest[0] != 0x1F || rest[1] != 0x8B || rest[2] != 0x08) break;
        }
        if (::close(fd) != 0) archiveFail("cannot write file", written, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(written.c_str());
        throw;
    }
}

// --- tar, 7z and RAR through libarchive ---------------------------------------------------

// The formats read in this process, each with the error of a damaged archive of its kind.
enum class Family { tar, sevenZip, rar };

ToolError damaged(Family family) {
    switch (family) {
        case Family::tar:
            return ToolError::fromKey("tools_err_tar_failed");
        case Family::sevenZip:
            return ToolError::fromKey("tools_err_archive_damaged", "7Z");
        case Family::rar:
            break;
    }
    return ToolError::fromKey("tools_err_archive_damaged", "RAR");
}

struct ReadArchive {
    archive* handle = archive_read_new();
    ReadArchive() = default;
    ReadArchive(const ReadArchive&) = delete;
    ReadArchive& operator=(const ReadArchive&) = delete;
    ~ReadArchive() {
        if (handle) archive_read_free(handle);
    }
};

// Opens the archive for reading with only the formats its extension names: a tar (plain or
// compressed with gzip, bzip2, xz, lzma, zstd or lz4), a 7z, a RAR (4 or 5). Nothing is guessed.
void openArchive(ReadArchive& reader, const fs::path& path, Family family) {
    archive* a = reader.handle;
    if (!a) throw std::bad_alloc();
    switch (family) {
        case Family::tar:
            // Only the compressions libarchive decodes itself: some others it would hand to an
            // outside program.
            archive_read_support_filter_gzip(a);
            archive_read_support_filter_bzip2(a);
            archive_read_support_filter_xz(a);
            archive_read_support_filter_lzma(a);
            archive_read_support_filter_zstd(a);
            archive_read_support_filter_lz4(a);
            archive_read_support_format_tar(a);
            archive_read_support_format_gnutar(a);
            break;
        case Family::sevenZip:
            archive_read_support_format_7zip(a);
            break;
        case Family::rar:
            archive_read_support_format_rar(a);
            archive_read_support_format_rar5(a);
            break;
    }
    if (archive_read_open_filename(a, path.c_str(), std::size_t(1) << 16) != ARCHIVE_OK) {
        throw damaged(family);
    }
}

// The next entry, or null at the end of the archive. A warning (an unknown header extension, a
// name in another character set) is no failure; anything worse is.
archive_entry* nextEntry(archive* a, Family family) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw damaged(family);
    return entry;
}

std::string entryName(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    const char* raw = archive_entry_pathname(entry);
    return raw ? raw : "";
}

std::optional<std::string> linkText(const char* utf8, const char* raw) {
    if (utf8) return std::string(utf8);
    if (raw) return std::string(raw);
    return std::nullopt;
}

// The first pass: the entry count and the declared sizes against the caps, before anything is
// written (a 7z or RAR keeps its index together; a tar is read header by header).
void checkListing(const fs::path& path, Family family, const SafeExtraction::Limits& limits) {
    ReadArchive reader;
    openArchive(reader, path, family);
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    while (archive_entry* entry = nextEntry(reader.handle, family)) {
        if (++entries > limits.maxEntries) throw limitsError();
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry)) {
            bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
            if (bytes > limits.maxTotalBytes) throw limitsError();
        }
        if (archive_read_data_skip(reader.handle) != ARCHIVE_OK) throw damaged(family);
    }
}

// The process's file-creation mask, read without changing it (umask() would, for a moment, for
// every thread).
mode_t creationMask() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (!status) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

// Writes the entries of an archive below the target with the rules of a secure extraction: no
// owners, no set-user-id, set-group-id or sticky bits, no name with ".." or leading out, nothing
// written through a link, no link whose text leads out (refused, with the link's name), no
// devices, pipes or sockets. Folders stay writable by their owner, so whatever was unpacked can
// always be removed again; the other permission bits follow the archive, less the umask, as
// `tar -xf` gives a user who is not root.
class Unpacker {
public:
    Unpacker(const fs::path& target, Family family, const SafeExtraction::Limits& limits)
        : tree_(target), family_(family), limits_(limits), mask_(creationMask()) {}

    void unpack(archive* a) {
        while (archive_entry* entry = nextEntry(a, family_)) {
            if (++entries_ > limits_.maxEntries) throw limitsError();
            const std::string name = entryName(entry);
            const auto path = SafeExtraction::entryPath(name);
            if (!path) throw ToolError::fromKey("tools_err_unsupported_archive", name);
            if (const char* hard = archive_entry_hardlink(entry)) {
                hardLink(*path, name, linkText(archive_entry_hardlink_utf8(entry), hard));
                continue;
            }
            const mode_t perm = archive_entry_perm(entry) & 0777;
            switch (archive_entry_filetype(entry)) {
                case AE_IFDIR:
                    if (!path->components.empty()) folder(path->components, perm);
                    break;
                case AE_IFREG:
                    if (path->components.empty()) break;  // a nameless file has nowhere to go
                    file(a, entry, path->components, name, perm);
                    break;
                case AE_IFLNK:
                    symlink(
                        *path, name,
                        linkText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry)));
                    break;
                default:
                    break;  // devices, pipes and sockets are not documents
            }
        }
    }

private:
    struct Fd {
        int fd;
        explicit Fd(int f) : fd(f) {}
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };

    [[noreturn]] void refuse(const std::string& name) const {
        throw ToolError::fromKey("tools_err_unsupported_archive", name);
    }

    // The folder holding the last component, opened (and made) without following a link; a
    // link or file in the way refuses the entry that would go through it.
    int parentOf(const std::vector<std::string>& components, const std::string& name) const {
        try {
            return tree_.openFolder({components.begin(), components.end() - 1});
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) refuse(name);
            throw;
        }
    }

    // A later entry of the same name replaces an earlier file or link, as `tar -xf` does; a
    // folder is never replaced.
    void makeRoom(int parent, const std::string& last) const {
        struct stat st {};
        if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
            ::unlinkat(parent, last.c_str(), 0);
        }
    }

    void folder(const std::vector<std::string>& components, mode_t perm) const {
        int fd = -1;
        try {
            fd = tree_.openFolder(components);
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) {
                refuse(SafeExtraction::EntryPath{components, true}.relative().string());
            }
            throw;
        }
        const Fd held(fd);
        ::fchmod(held.fd, ((perm | 0700) & ~mask_) & 0777);
    }

    void file(archive* a, archive_entry* entry, const std::vector<std::string>& components,
              const std::string& name, mode_t perm) {
        const Fd parent(parentOf(components, name));
        const std::string& last = components.back();
        makeRoom(parent.fd, last);
        const int fd = ::openat(parent.fd, last.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const fs::path where =
            tree_.root() / SafeExtraction::EntryPath{components, false}.relative();
        if (fd < 0) archiveFail("cannot create file", where, errno);
        const Fd out(fd);
        try {
            std::uint64_t end = 0;
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                const int rc = archive_read_data_block(a, &block, &size, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) throw damaged(family_);
                if (offset < 0) throw damaged(family_);
                total_ += size;
                if (total_ > limits_.maxTotalBytes) throw limitsError();
                // Blocks may skip ahead over the holes of a sparse file.
                const auto* p = static_cast<const std::uint8_t*>(block);
                auto at = static_cast<off_t>(offset);
                for (std::size_t left = size; left > 0;) {
                    const ssize_t n = ::pwrite(out.fd, p, left, at);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) archiveFail("cannot write file", where, n < 0 ? errno : EIO);
                    p += n;
                    at += n;
                    left -= static_cast<std::size_t>(n);
                }
                end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(at));
            }
            // A hole at the end of a sparse file.
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
                const auto size64 = static_cast<std::uint64_t>(archive_entry_size(entry));
                if (size64 > limits_.maxTotalBytes) throw limitsError();
                if (size64 > end && ::ftruncate(out.fd, static_cast<off_t>(size64)) != 0) {
                    archiveFail("cannot write file", where, errno);
                }
            }
            ::fchmod(out.fd, ((perm | 0600) & ~mask_) & 0777);
            if (archive_entry_mtime_is_set(entry)) {
                const timespec times[2] = {
                    {0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
                ::futimens(out.fd, times);
            }
        } catch (...) {
            ::unlinkat(parent.fd, last.c_str(), 0);
            throw;
        }
    }

    // A symbolic link is made only when following it can only lead down from its own folder.
    void symlink(const SafeExtraction::EntryPath& path, const std::string& name,
                 const std::optional<std::string>& text) const {
        if (path.components.empty()) refuse(name);
        if (!text || !SafeExtraction::linkStaysInside(*text)) {
            throw ToolError::fromKey("tools_err_archive_link_outside", name);
        }
        const Fd parent(parentOf(path.components, name));
        makeRoom(parent.fd, path.components.back());
        if (::symlinkat(text->c_str(), parent.fd, path.components.back().c_str()) != 0) {
            archiveFail("cannot create link", tree_.root() / path.relative(), errno);
        }
    }

    // A hard link to a file this archive unpacked before; anything else is refused.
    void hardLink(const SafeExtraction::EntryPath& path, const std::string& name,
                  const std::optional<std::string>& text) const {
        const auto source = text ? SafeExtraction::entryPath(*text) : std::nullopt;
        if (path.components.empty() || !source || source->components.empty()) refuse(name);
        int from = -1;
        try {
            from = parentOf(source->components, name);
        } catch (const fs::filesystem_error&) {
            refuse(name);
        }
        const Fd sourceParent(from);
        struct stat st {};
        if (::fstatat(sourceParent.fd, source->components.back().c_str(), &st,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            refuse(name);
        }
        const Fd parent(parentOf(path.components, name));
        makeRoom(parent.fd, path.components.back());
        if (::linkat(sourceParent.fd, source->components.back().c_str(), parent.fd,
                     path.components.back().c_str(), 0) != 0) {
            archiveFail("cannot create link", tree_.root() / path.relative(), errno);
        }
    }

    const SafeExtraction::Tree tree_;
    Family family_;
    SafeExtraction::Limits limits_;
    mode_t mask_;
    std::uint64_t entries_ = 0;
    std::uint64_t total_ = 0;
};

// Removes what an extraction wrote below `target`, leaving the (new, now empty) folder for the
// caller.
void clearFolder(const fs::path& target) {
    std::error_code ignored;
    for (fs::directory_iterator it(target, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        std::error_code each;
        fs::remove_all(it->path(), each);
    }
}

void unpackWithLibarchive(const fs::path& archive, const fs::path& target, Family family,
                          const SafeExtraction::Limits& limits) {
    checkListing(archive, family, limits);
    try {
        ReadArchive reader;
        openArchive(reader, archive, family);
        Unpacker(target, family, limits).unpack(reader.handle);
    } catch (...) {
        // An archive is unpacked whole or not at all.
        clearFolder(target);
        throw;
    }
}

void dispatch(const fs::path& archive, const fs::path& target, const std::string& base,
              const SafeExtraction::Limits& limits) {
    const std::string ext = "." + ToolFiles::lowerExtension(archive);
    const std::string lowerName = ToolFiles::asciiLower(archive.filename().string());
    const bool tarGz = lowerName.size() >= 7 && lowerName.ends_with(".tar.gz");
    if (ext == ".gz" && !tarGz) {
        gunzip(ToolFiles::readWholeFile(archive), target, base, limits);
    } else if (ext == ".zip") {
        unzip(archive, target, limits);
    } else if (ext == ".tar" || ext == ".tgz" || ext == ".gz") {
        unpackWithLibarchive(archive, target, Family::tar, limits);
    } else if (ext == ".7z") {
        unpackWithLibarchive(archive, target, Family::sevenZip, limits);
    } else if (ext == ".rar") {
        unpackWithLibarchive(archive, target, Family::rar, limits);
    } else {
        try {
            unzip(archive, target, limits);
        } catch (const std::exception&) {
            throw ToolError::fromKey("tools_err_unsupported_archive", ext);
        }
    }
}

}  // namespace

const std::vector<std::string>& extractableExtensions() {
    static const std::vector<std::string> list{".zip", ".tar", ".gz", ".tgz", ".rar", ".7z"};
    return list;
}

void createZip(const std::vector<fs::path>& files, const fs::path& archive) {
    // Written into a hidden file beside the archive that replaces it only when finished, so a
    // destination that is also one of the files is read with its old content and never lost.
    TemporaryOutput output(archive);
    ZipFileWriter zip(output.fd());
    std::set<std::string> used;
    for (const fs::path& file : files) {
        // Not blocking on a pipe: it is skipped below with folders and devices.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) archiveFail("cannot read file", file, errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0) archiveFail("cannot read file", file, errno);
        // Folders are never descended into; pipes and devices are not files to archive.
        if (!S_ISREG(st.st_mode)) continue;
        const std::string name = file.filename().string();
        std::string chosen = name;
        for (int n = 2; used.count(ToolFiles::asciiLower(chosen)) != 0; ++n) {
            chosen = ToolFiles::baseName(file) + "(" + std::to_string(n) + ")" +
                     ToolFiles::extension(file);
        }
        used.insert(ToolFiles::asciiLower(chosen));
        zip.addFile(chosen, fd, file, true, modificationTime(st));
    }
    zip.finish();
    output.commit(archive);
}

fs::path extract(const fs::path& archive, const std::optional<fs::path>& into,
                 const SafeExtraction::Limits& limits) {
    std::error_code ec;
    if (!fs::exists(archive, ec)) throw ToolError::fromKey("tools_err_archive_not_found");
    const fs::path source = fs::absolute(archive);
    const std::string base = ToolFiles::baseName(source);
    const fs::path parent = into ? fs::absolute(*into) : source.parent_path();
    fs::create_directories(parent);
    const fs::path target = makeUniqueFolder(parent, base);
    try {
        dispatch(source, target, base, limits);
    } catch (...) {
        std::error_code ignored;
        if (fs::is_empty(target, ignored) && !ignored) fs::remove(target, ignored);
        throw;
    }
    return target;
}

}  // namespace tavremul::Archive
