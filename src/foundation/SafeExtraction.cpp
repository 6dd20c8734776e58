/*
 * Puts the files of a zip archive, or of a tree staged elsewhere, below a target folder and
 * refuses what would land outside it or exceed the limits. extractZip plans all names and declared
 * sizes before Tree writes anything; adopt measures the staged tree before moving it. Below the
 * opened roots the work goes through folder descriptors, one component at a time and without
 * following links. Refusals throw Error and failed system calls throw filesystem_error; files
 * already placed then stay, as neither function rolls back.
 */
#include "foundation/SafeExtraction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "foundation/RawDeflate.h"

namespace tavremul::SafeExtraction {

namespace fs = std::filesystem;

namespace {

// Folders deeper than this are refused while taking over a staged tree: each level holds open
// descriptors, and no real document archive comes near it.
constexpr int kMaxDepth = 200;

[[noreturn]] void safeExtractionFail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Sole owner of a descriptor; -1 means none. release() gives it up before an explicit close, or
// the destructor would close the same number again, which may by then belong to another file.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

fs::path joined(const fs::path& root, const std::vector<std::string>& components,
                std::size_t count) {
    fs::path p = root;
    for (std::size_t i = 0; i < count; ++i) p /= components[i];
    return p;
}

// write() may take fewer bytes than asked, so the loop goes on with the rest. On failure errno is
// left for the caller.
bool writeAll(int fd, ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The names in a folder, read before anything in it changes.
std::vector<std::string> names(int folder, const fs::path& where) {
    // closedir() closes its descriptor, so the listing works on a copy and `folder` stays open.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) safeExtractionFail("cannot read folder", where, errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        safeExtractionFail("cannot read folder", where, err);
    }
    // The copy shares its reading position with `folder`, which an earlier pass may have moved.
    ::rewinddir(dir);
    std::vector<std::string> out;
    // readdir() returns null both at the end and on an error; errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) safeExtractionFail("cannot read folder", where, err);
    return out;
}

struct Totals {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

// Changes nothing on disk. The staged root is depth 0, so 200 levels below it pass and the next is
// refused. Links and special files count as entries but add no bytes.
void measure(int folder, const fs::path& where, int depth, const Limits& limits, Totals& totals) {
    if (depth > kMaxDepth) throw Error(Error::Kind::badEntry, where.filename().string());
    for (const std::string& name : names(folder, where)) {
        if (++totals.entries > limits.maxEntries) throw Error(Error::Kind::tooManyEntries, {});
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            safeExtractionFail("cannot inspect file", where / name, errno);
        }
        if (S_ISREG(st.st_mode)) {
            totals.bytes += static_cast<std::uint64_t>(st.st_size);
            if (totals.bytes > limits.maxTotalBytes) throw Error(Error::Kind::tooLarge, {});
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the name has become a link since fstatat() looked
            // at it.
            Fd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) safeExtractionFail("cannot open folder", where / name, errno);
            measure(sub.fd, where / name, depth + 1, limits, totals);
        }
    }
}

// Folders are created anew and entered instead of renamed whole, so each file and link inside gets
// its own check. A folder name already taken in the target stops the move with EEXIST. `moved`
// receives regular files; links are moved but not listed.
void move(int from, int to, const fs::path& target, const fs::path& where,
          std::vector<fs::path>& moved) {
    for (const std::string& name : names(from, where)) {
        struct stat st {};
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            safeExtractionFail("cannot inspect file", where / name, errno);
        }
        const fs::path destination = target / name;
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name.c_str(), 0755) != 0) {
                safeExtractionFail("cannot create folder", destination, errno);
            }
            Fd src(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (src.fd < 0) safeExtractionFail("cannot open folder", where / name, errno);
            Fd dst(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dst.fd < 0) safeExtractionFail("cannot open folder", destination, errno);
            move(src.fd, dst.fd, destination, where / name, moved);
            continue;
        }
        bool keep = S_ISREG(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            std::string text(static_cast<std::size_t>(PATH_MAX), '\0');
            const ssize_t n = ::readlinkat(from, name.c_str(), text.data(), text.size());
            // readlinkat() adds no terminator and cuts long text silently, so a result that fills
            // the buffer may be incomplete and is not kept.
            keep = n > 0 && static_cast<std::size_t>(n) < text.size() &&
                   linkStaysInside(std::string_view(text.data(), static_cast<std::size_t>(n)));
        }
        if (!keep) continue;  // left in the staging folder, which the caller removes
        // RENAME_NOREPLACE fails instead of overwriting a file of that name. A rename cannot cross
        // filesystems, so staging and target must share one.
        if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) {
            safeExtractionFail("cannot move file", destination, errno);
        }
        if (S_ISREG(st.st_mode)) moved.push_back(destination);
    }
}

tavremul::Error refusal(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::badEntry:
            return tavremul::Error("archive entry would land outside the target folder",
                                   "archive_bad_entry");
        case Error::Kind::damagedEntry:
            return tavremul::Error("archive entry cannot be unpacked", "archive_damaged_entry");
        case Error::Kind::tooManyEntries:
            return tavremul::Error("archive holds too many entries", "archive_too_many_entries");
        case Error::Kind::tooLarge:
            return tavremul::Error("archive unpacks to too many bytes", "archive_too_large");
    }
    return tavremul::Error("archive refused", "archive_refused");
}

}  // namespace

// The entry name is kept beside the fixed text of refusal(); limits on the whole archive pass it
// empty.
Error::Error(Kind kind, std::string entry)
    : tavremul::Error(refusal(kind)), kind_(kind), entry_(std::move(entry)) {}

// The '/' test is needed because entryPath() drops a leading separator. That function refuses any
// ".." component, so "a/../b" is turned down although it stays inside.
bool linkStaysInside(std::string_view text) {
    if (text.empty() || text.front() == '/') return false;
    const auto parsed = entryPath(text);
    return parsed.has_value();
}

fs::path EntryPath::relative() const {
    fs::path p;
    for (const std::string& c : components) p /= c;
    return p;
}

// Splits at '/' and '\', drops empty and "." parts and refuses "..": "/a//./b/" gives a, b with
// folder set, so absolute names land below the target. An empty name gives no components and
// folder false. NUL is refused since system calls would cut the name there.
std::optional<EntryPath> entryPath(std::string_view name) {
    EntryPath out;
    std::string part;
    auto finish = [&]() -> bool {
        if (part == "..") return false;
        if (!part.empty() && part != ".") out.components.push_back(part);
        part.clear();
        return true;
    };
    for (const char c : name) {
        if (c == '\0') return std::nullopt;
        if (c == '/' || c == '\\') {
            if (!finish()) return std::nullopt;
        } else {
            part.push_back(c);
        }
    }
    if (!finish()) return std::nullopt;
    out.folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    return out;
}

Tree::Tree(const fs::path& root) : root_(root) {
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) safeExtractionFail("cannot open folder", root, errno);
}

Tree::~Tree() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns a descriptor the caller must close; with no components it is a copy of the root's.
// Missing folders are created on the way.
int Tree::openFolder(const std::vector<std::string>& components) const {
    Fd current(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (current.fd < 0) safeExtractionFail("cannot open folder", root_, errno);
    for (std::size_t i = 0; i < components.size(); ++i) {
        const char* name = components[i].c_str();
        // EEXIST is accepted for a file or link of that name too; the openat() below then rejects
        // it.
        if (::mkdirat(current.fd, name, 0755) != 0 && errno != EEXIST) {
            safeExtractionFail("cannot create folder", joined(root_, components, i + 1), errno);
        }
        Fd next(::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0)
            safeExtractionFail("cannot open folder", joined(root_, components, i + 1), errno);
        // The swap leaves the previous folder in `next`, which closes it at the end of the round,
        // so depth does not pile up open descriptors.
        std::swap(current.fd, next.fd);
    }
    return current.release();
}

// O_EXCL demands a new file: a second entry of the same name, or a link standing there, fails with
// EEXIST. The caller owns the descriptor.
int Tree::createFile(const std::vector<std::string>& components) const {
    if (components.empty()) safeExtractionFail("cannot create file", root_, EEXIST);
    const std::vector<std::string> parents(components.begin(), components.end() - 1);
    Fd parent(openFolder(parents));
    const int fd = ::openat(parent.fd, components.back().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        safeExtractionFail("cannot create file", joined(root_, components, components.size()),
                           errno);
    return fd;
}

void Tree::writeFile(const std::vector<std::string>& components, ByteView bytes) const {
    Fd file(createFile(components));
    const bool ok = writeAll(file.fd, bytes);
    const int err = errno;
    if (!ok || ::close(file.release()) != 0) {
        const int closeErr = ok ? errno : err;
        // Removes the incomplete file. After a failed write it is still open, which POSIX allows;
        // Fd closes it during unwinding.
        Fd parent(openFolder({components.begin(), components.end() - 1}));
        ::unlinkat(parent.fd, components.back().c_str(), 0);
        safeExtractionFail("cannot write file", joined(root_, components, components.size()),
                           closeErr);
    }
}

namespace {

// Writes one file entry to its new file, stored bytes as they are and deflated ones inflated as
// they stream: the caps on the whole archive bound it, not memory. A deflated entry must produce
// exactly its declared size; anything else (damage, more or fewer bytes, encryption, another
// method) removes the partial file and refuses the entry.
void unpackEntry(const ZipPackage& zip, const ZipPackage::Entry& entry, const Tree& tree,
                 const std::vector<std::string>& components) {
    const auto damaged = [&] { return Error(Error::Kind::damagedEntry, entry.name); };
    if ((entry.flags & 1) || (entry.method != 0 && entry.method != 8)) throw damaged();
    ByteView stored;
    try {
        stored = zip.storedBytes(entry);
    } catch (const ZipPackage::ZipError&) {
        throw damaged();
    }
    if (entry.method == 0) {
        tree.writeFile(components, stored);
        return;
    }
    Fd file(tree.createFile(components));
    const fs::path where = joined(tree.root(), components, components.size());
    std::uint64_t produced = 0;
    int writeError = 0;
    const RawDeflate::InflateResult r = RawDeflate::inflate(stored, [&](ByteView chunk) {
        // Checked before writing: with 1000 bytes declared and 900 produced, a chunk of 200 stops
        // the stream. produced never exceeds the declared size, so the difference cannot wrap.
        if (chunk.size() > entry.uncompressedSize - produced) return false;
        if (!writeAll(file.fd, chunk)) {
            // Must not be 0, which would read as no write error and report the entry as damaged.
            writeError = errno ? errno : EIO;
            return false;
        }
        produced += chunk.size();
        return true;
    });
    const bool whole = entry.uncompressedSize == 0 || (r.ok && produced == entry.uncompressedSize);
    // Closed explicitly because a delayed write error may surface only here.
    const int closeError = ::close(file.release()) != 0 ? errno : 0;
    if (!whole || writeError != 0 || closeError != 0) {
        Fd parent(tree.openFolder({components.begin(), components.end() - 1}));
        ::unlinkat(parent.fd, components.back().c_str(), 0);
        // A write error also stops the inflate and leaves the entry short, so it is tested first;
        // otherwise a full disk would be reported as damage.
        if (writeError != 0 || closeError != 0) {
            safeExtractionFail("cannot write file", where, writeError ? writeError : closeError);
        }
        throw damaged();
    }
}

}  // namespace

// Works in two passes, so a bad name or an excess of declared bytes is refused before the target
// is opened. The list returned holds files in archive order, not folders.
std::vector<fs::path> extractZip(const ZipPackage& zip, const fs::path& target,
                                 const Options& options) {
    if (zip.entries.size() > options.limits.maxEntries) {
        throw Error(Error::Kind::tooManyEntries, {});
    }
    // Entries sharing their bytes (a zip bomb) are refused before anything is written.
    if (const ZipPackage::Entry* shared = zip.overlappingEntry()) {
        throw Error(Error::Kind::damagedEntry, shared->name);
    }
    struct Planned {
        const ZipPackage::Entry* entry;
        EntryPath path;
    };
    std::vector<Planned> plan;
    plan.reserve(zip.entries.size());
    std::uint64_t total = 0;
    for (const ZipPackage::Entry& entry : zip.entries) {
        auto path = entryPath(entry.name);
        if (!path) throw Error(Error::Kind::badEntry, entry.name);
        if (!path->folder) {
            if (path->components.empty()) continue;  // a nameless file has nowhere to go
            total += entry.uncompressedSize;
            if (total > options.limits.maxTotalBytes) throw Error(Error::Kind::tooLarge, {});
        }
        plan.push_back({&entry, std::move(*path)});
    }

    const Tree tree(target);
    std::vector<fs::path> written;
    for (const Planned& p : plan) {
        if (p.path.folder) {
            // openFolder() creates the folder as a side effect and the descriptor is closed at
            // once. Without the option, folders arise only as parents of files.
            if (options.createFolderEntries && !p.path.components.empty()) {
                ::close(tree.openFolder(p.path.components));
            }
            continue;
        }
        unpackEntry(zip, *p.entry, tree, p.path.components);
        written.push_back(target / p.path.relative());
    }
    return written;
}

std::vector<fs::path> adopt(const fs::path& staging, const fs::path& target, const Limits& limits) {
    Fd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0) safeExtractionFail("cannot open folder", staging, errno);
    Fd to(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (to.fd < 0) safeExtractionFail("cannot open folder", target, errno);
    Totals totals;
    // The whole tree is measured first, so a tree over the limits leaves the target unchanged.
    measure(from.fd, staging, 0, limits, totals);
    std::vector<fs::path> moved;
    move(from.fd, to.fd, target, staging, moved);
    return moved;
}

}  // namespace tavremul::SafeExtraction
