#include "tools/core/Archive.h"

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

#include "foundation/AtomicFile.h"
#include "foundation/RawDeflate.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipWriter.h"
#include "tools/core/ProcessRunner.h"
#include "tools/core/ToolError.h"
#include "tools/core/ToolFiles.h"

namespace tavremul::Archive {

namespace fs = std::filesystem;

namespace {

const char* const kTar = "/usr/bin/tar";
constexpr double kToolTimeout = 180;
// A listing longer than this is not read to its end, and the archive is refused as too large.
constexpr std::size_t kListingCap = std::size_t(64) << 20;

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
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
        if (errno != EEXIST) fail("cannot create folder", candidate, errno);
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
            if (writeFailed) fail("cannot write file", written, errno ? errno : EIO);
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
        if (::close(fd) != 0) fail("cannot write file", written, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(written.c_str());
        throw;
    }
}

// --- tar and 7-Zip -------------------------------------------------------------------------

struct Listing {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

ProcessRunner::Options toolOptions(std::size_t outputCap) {
    ProcessRunner::Options options;
    options.timeoutSeconds = kToolTimeout;
    options.outputCap = outputCap;
    options.environment = {"LC_ALL=C"};
    return options;
}

void checkListing(const Listing& listing, const SafeExtraction::Limits& limits) {
    if (listing.entries > limits.maxEntries || listing.bytes > limits.maxTotalBytes) {
        throw limitsError();
    }
}

// Runs a listing command and hands each line of its output to `read`. A listing cut at the cap
// counts as too many entries.
std::optional<Listing> listing(const std::string& program, const std::vector<std::string>& args,
                               const std::function<void(const std::string&, Listing&)>& read) {
    const auto outcome = ProcessRunner::run(program, args, toolOptions(kListingCap));
    if (!outcome || outcome->status != 0) return std::nullopt;
    Listing result;
    if (outcome->outputTruncated) result.entries = ~std::uint64_t(0);
    std::istringstream lines(outcome->output);
    std::string line;
    while (std::getline(lines, line)) read(line, result);
    return result;
}

std::uint64_t number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// "tar -tv" prints one line per entry (names with line breaks escaped); the third column is the
// size ("major,minor" for devices, which hold no data).
std::optional<Listing> tarListing(const fs::path& archive) {
    return listing(kTar,
                   {"--force-local", "--numeric-owner", "--quoting-style=escape", "-t", "-v", "-f",
                    archive.string()},
                   [](const std::string& line, Listing& result) {
                       ++result.entries;
                       std::istringstream fields(line);
                       std::string mode, owner, size;
                       fields >> mode >> owner >> size;
                       result.bytes += number(size);
                   });
}

// "7zz l -slt" prints one block per entry; "Path = " and "Size = " lines are counted, so a name
// that pretends to start a block can only make the figures larger.
std::optional<Listing> sevenZipListing(const fs::path& program, const fs::path& archive) {
    return listing(program.string(), {"l", "-slt", "-ba", "-spd", "--", archive.string()},
                   [](const std::string& line, Listing& result) {
                       if (line.rfind("Path = ", 0) == 0) ++result.entries;
                       if (line.rfind("Size = ", 0) == 0) {
                           result.bytes += number(std::string_view(line).substr(7));
                       }
                   });
}

// A private folder inside the target for an outside program to unpack into; its content is
// taken over by the safe extraction core and the folder removed, whatever happens.
class Staging {
public:
    explicit Staging(const fs::path& target) {
        std::string pattern = (target / ".tavremul-staging-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail("cannot create folder", target, errno);
        path_ = pattern;
    }
    ~Staging() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void adoptStaged(const Staging& staging, const fs::path& target,
                 const SafeExtraction::Limits& limits) {
    try {
        SafeExtraction::adopt(staging.path(), target, limits);
    } catch (const SafeExtraction::Error& e) {
        rethrowRefusal(e);
    }
}

void untar(const fs::path& archive, const fs::path& target, const SafeExtraction::Limits& limits) {
    const auto tarFailed = [] { return ToolError::fromKey("tools_err_tar_failed"); };
    const auto listing = tarListing(archive);
    if (!listing) throw tarFailed();
    checkListing(*listing, limits);
    const Staging staging(target);
    const auto outcome = ProcessRunner::run(
        kTar, {"--force-local", "-x", "-f", archive.string(), "-C", staging.path().string()},
        toolOptions(std::size_t(1) << 20));
    if (!outcome || outcome->status != 0) throw tarFailed();
    adoptStaged(staging, target, limits);
}

void un7zip(const fs::path& archive, const fs::path& target, const SafeExtraction::Limits& limits) {
    const ToolError required = ToolError::fromKey(
        "tools_err_7zip_required_mac", ToolFiles::asciiUpper(ToolFiles::lowerExtension(archive)));
    std::optional<fs::path> program;
    for (const fs::path& place : sevenZipPlaces()) {
        std::error_code ec;
        if (fs::exists(place, ec)) {
            program = place;
            break;
        }
    }
    if (!program) throw required;
    const auto listing = sevenZipListing(*program, archive);
    if (!listing) throw required;
    checkListing(*listing, limits);
    const Staging staging(target);
    const auto outcome = ProcessRunner::run(
        program->string(),
        {"x", "-spd", "-y", "-o" + staging.path().string(), "--", archive.string()},
        toolOptions(std::size_t(1) << 20));
    if (!outcome || outcome->status != 0) throw required;
    adoptStaged(staging, target, limits);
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
        untar(archive, target, limits);
    } else if (ext == ".rar" || ext == ".7z") {
        un7zip(archive, target, limits);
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

const std::vector<fs::path>& sevenZipPlaces() {
    static const std::vector<fs::path> list{"/usr/bin/7zz", "/usr/local/bin/7zz", "/usr/bin/7z",
                                            "/usr/local/bin/7z"};
    return list;
}

void createZip(const std::vector<fs::path>& files, const fs::path& archive) {
    ZipWriter zip;
    std::set<std::string> used;
    for (const fs::path& file : files) {
        struct stat st {};
        // Folders are never descended into; pipes and devices are not files to archive.
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string name = file.filename().string();
        std::string chosen = name;
        for (int n = 2; used.count(ToolFiles::asciiLower(chosen)) != 0; ++n) {
            chosen = ToolFiles::baseName(file) + "(" + std::to_string(n) + ")" +
                     ToolFiles::extension(file);
        }
        used.insert(ToolFiles::asciiLower(chosen));
        zip.add(chosen, ToolFiles::readWholeFile(file, ZipWriter::maxBytes), true,
                modificationTime(st));
    }
    writeFileAtomically(archive, zip.data());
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
