#include "foundation/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "foundation/RawDeflate.h"
#include "foundation/ZipPackage.h"
#include "foundation/ZipRecords.h"

namespace tavremul {

namespace {

using zip::kCentralSignature;
using zip::kLocalFixed;
using zip::kLocalSignature;
using zip::kZip64ExtraId;
using zip::kZip64Limit;
using zip::kZip64Version;

namespace fs = std::filesystem;

constexpr std::uint16_t kVersion = 20;
// "Version made by": the host byte 3 (Unix) over the version the entry needs. With an MS-DOS host
// byte, Info-ZIP unzip takes the names for the DOS code page whatever bit 11 says.
constexpr std::uint16_t kUnixHost = 3 << 8;
constexpr std::uint16_t kUtf8Names = 0x0800;
// A regular file, rw-r--r--, in the upper half of the external attributes (Unix hosts).
constexpr std::uint32_t kFileAttributes = std::uint32_t(S_IFREG | 0644) << 16;
constexpr std::size_t kBlock = std::size_t(1) << 20;

// A read buffer for a file of `size` bytes: one block at most, and one byte more than a smaller
// file, so that its end is seen in one read (many small files must not each cost a block).
std::size_t blockFor(std::uint64_t size) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size + 1));
}

[[noreturn]] void nameTooLong() {
    throw ZipPackage::ZipError(ZipPackage::ZipError::Kind::unsupported);
}

// What the local header and the central record of one entry say.
struct Header {
    std::string_view name;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t plain = 0;
    std::uint64_t offset = 0;  // of the local header
    // The local header carries a zip64 extra field with both sizes. Decided before the entry's
    // data is written (its length moves the data), so it may hold sizes that would have fit.
    bool localZip64 = false;

    bool sizesTooLarge() const { return plain >= kZip64Limit || compressed >= kZip64Limit; }
    bool centralZip64() const { return sizesTooLarge() || offset >= kZip64Limit; }
    std::uint16_t versionNeeded() const {
        return localZip64 || centralZip64() ? kZip64Version : kVersion;
    }
};

// The length of a local header's zip64 extra field: its own header and both sizes.
constexpr std::size_t kLocalZip64Extra = 4 + 16;

// The fields both headers share, from "version needed" to the CRC-32.
void appendSharedFields(Bytes& out, const Header& h) {
    appendU16(out, h.versionNeeded());
    appendU16(out, kUtf8Names);
    appendU16(out, h.method);
    appendU16(out, h.time);
    appendU16(out, h.date);
    appendU32(out, h.crc);
}

std::uint32_t field32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min(value, kZip64Limit));
}

// A local header announcing zip64 holds all ones in both size fields and both sizes in its extra
// field, whatever they are.
void appendLocalHeader(Bytes& out, const Header& h) {
    appendU32(out, kLocalSignature);
    appendSharedFields(out, h);
    appendU32(out, h.localZip64 ? field32(kZip64Limit) : field32(h.compressed));
    appendU32(out, h.localZip64 ? field32(kZip64Limit) : field32(h.plain));
    appendU16(out, static_cast<std::uint16_t>(h.name.size()));
    appendU16(out, static_cast<std::uint16_t>(h.localZip64 ? kLocalZip64Extra : 0));
    out.insert(out.end(), h.name.begin(), h.name.end());
    if (h.localZip64) {
        appendU16(out, kZip64ExtraId);
        appendU16(out, 16);
        zip::appendU64(out, h.plain);
        zip::appendU64(out, h.compressed);
    }
}

// A central record puts into its zip64 extra field exactly the values whose own field does not
// hold them (all ones there), in the fixed order: uncompressed size, compressed size, offset.
void zipWriterAppendCentralRecord(Bytes& out, const Header& h) {
    Bytes extra;
    if (h.centralZip64()) {
        Bytes values;
        if (h.plain >= kZip64Limit) zip::appendU64(values, h.plain);
        if (h.compressed >= kZip64Limit) zip::appendU64(values, h.compressed);
        if (h.offset >= kZip64Limit) zip::appendU64(values, h.offset);
        appendU16(extra, kZip64ExtraId);
        appendU16(extra, static_cast<std::uint16_t>(values.size()));
        extra.insert(extra.end(), values.begin(), values.end());
    }
    appendU32(out, kCentralSignature);
    appendU16(out, static_cast<std::uint16_t>(kUnixHost | h.versionNeeded()));
    appendSharedFields(out, h);
    appendU32(out, field32(h.compressed));
    appendU32(out, field32(h.plain));
    appendU16(out, static_cast<std::uint16_t>(h.name.size()));
    appendU16(out, static_cast<std::uint16_t>(extra.size()));
    appendU16(out, 0);  // comment
    appendU16(out, 0);  // disk number start
    appendU16(out, 0);  // internal attributes
    appendU32(out, kFileAttributes);
    appendU32(out, field32(h.offset));
    out.insert(out.end(), h.name.begin(), h.name.end());
    out.insert(out.end(), extra.begin(), extra.end());
}

[[noreturn]] void fileFailure(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void writeAt(int fd, const std::uint8_t* p, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fileFailure("cannot write file", "zip", n < 0 ? errno : EIO);
        p += n;
        at += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

// Reads up to `size` bytes at `at`; fewer only at the end of the file.
std::size_t readAt(int fd, std::uint8_t* p, std::size_t size, std::uint64_t at,
                   const fs::path& path) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fileFailure("cannot read file", path, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::uint32_t crcUpdate(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
    // zlib's CRC-32 is the zip one, sliced for speed; it counts in 32-bit units.
    uLong c = crc;
    while (size > 0) {
        const auto slice =
            static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
        c = crc32(c, p, slice);
        p += slice;
        size -= slice;
    }
    return static_cast<std::uint32_t>(c);
}

struct Streamed {
    std::uint32_t crc = 0;
    std::uint64_t plain = 0;
    std::uint64_t written = 0;
    bool deflated = false;
};

// Whether a block is one byte repeated (the holes of a sparse file, an empty disk image).
bool isRun(const std::uint8_t* p, std::size_t n) {
    return n > 1 && std::memcmp(p, p + 1, n - 1) == 0;
}

// Deflates the source into the archive at `at`, as long as the result stays strictly smaller
// than `limit` (the source's size); false when it would not. A block that is one byte repeated
// is deflated with zlib's run-length strategy: for such a block it makes the same stream as the
// default one (258-byte matches one byte back) in about half the time; any other block goes back
// to the default.
bool deflateInto(int source, const fs::path& path, int fd, std::uint64_t at, std::uint64_t limit,
                 Streamed& out) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    struct End {
        z_stream* s;
        ~End() { deflateEnd(s); }
    } end{&zs};
    Bytes input(blockFor(limit));
    Bytes output(std::max<std::size_t>(input.size() / 4, 64));
    std::uint32_t crc = 0;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    // Writes what the last call produced; false once the entry is no longer smaller than stored.
    const auto emit = [&] {
        const std::size_t produced = output.size() - zs.avail_out;
        if (written + produced >= std::max(limit, read)) return false;
        writeAt(fd, output.data(), produced, at + written);
        written += produced;
        return true;
    };
    int strategy = Z_DEFAULT_STRATEGY;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const std::size_t n = readAt(source, input.data(), input.size(), read, path);
        crc = crcUpdate(crc, input.data(), n);
        read += n;
        if (n < input.size()) flush = Z_FINISH;
        if (const int wanted = isRun(input.data(), n) ? Z_RLE : Z_DEFAULT_STRATEGY;
            wanted != strategy) {
            // The input so far is finished with the old strategy first; zlib asks for more
            // room (Z_BUF_ERROR) until it is.
            int rc = Z_OK;
            do {
                zs.next_out = output.data();
                zs.avail_out = static_cast<uInt>(output.size());
                rc = deflateParams(&zs, Z_DEFAULT_COMPRESSION, wanted);
                if (!emit()) return false;
            } while (rc == Z_BUF_ERROR);
            if (rc != Z_OK) return false;
            strategy = wanted;
        }
        zs.next_in = input.data();
        zs.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        do {
            zs.next_out = output.data();
            zs.avail_out = static_cast<uInt>(output.size());
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) return false;
            // Never smaller any more: stored is what this entry will be.
            if (!emit()) return false;
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    out = {crc, read, written, true};
    return true;
}

// Copies the source into the archive at `at` as it is, with its CRC-32.
Streamed storeInto(int source, const fs::path& path, int fd, std::uint64_t at, std::uint64_t size) {
    Bytes block(blockFor(size));
    Streamed out;
    while (true) {
        const std::size_t n = readAt(source, block.data(), block.size(), out.plain, path);
        if (n == 0) break;
        out.crc = crcUpdate(out.crc, block.data(), n);
        writeAt(fd, block.data(), n, at + out.plain);
        out.plain += n;
    }
    out.written = out.plain;
    return out;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> ZipWriter::dosTime(
    std::chrono::system_clock::time_point moment) {
    try {
        return ZipPackage::dosTime(moment);
    } catch (const ZipPackage::ZipError&) {
        // After 2107 (or a moment the calendar cannot place): 31 December 2107, 23:59:58.
        return {static_cast<std::uint16_t>(23 * 2048 + 59 * 32 + 29),
                static_cast<std::uint16_t>(127 * 512 + 12 * 32 + 31)};
    }
}

void ZipWriter::add(std::string_view name, ByteView data, bool compress,
                    std::chrono::system_clock::time_point modified) {
    if (name.size() > 0xFFFF) nameTooLong_ = true;
    Bytes deflated;
    Header h;
    h.name = name;
    if (compress && !data.empty()) {
        deflated = RawDeflate::deflate(data);
        if (!deflated.empty() && deflated.size() < data.size()) h.method = 8;
    }
    const ByteView written = h.method == 8 ? ByteView(deflated) : data;
    std::tie(h.time, h.date) = dosTime(modified);
    h.crc = CRC32::checksum(data);
    h.compressed = written.size();
    h.plain = data.size();
    h.offset = local_.size();
    // The sizes are known before the header is written: it announces zip64 only when needed.
    h.localZip64 = h.sizesTooLarge();
    appendLocalHeader(local_, h);
    local_.insert(local_.end(), written.begin(), written.end());
    zipWriterAppendCentralRecord(central_, h);
    ++count_;
}

Bytes ZipWriter::data() const {
    if (nameTooLong_) nameTooLong();
    Bytes out;
    out.reserve(local_.size() + central_.size() + 22);
    out.insert(out.end(), local_.begin(), local_.end());
    out.insert(out.end(), central_.begin(), central_.end());
    zip::appendArchiveEnd(out, count_, central_.size(), local_.size());
    return out;
}

ZipFileWriter::ZipFileWriter(int fd) : fd_(fd) {}

void ZipFileWriter::addFile(std::string_view name, int source, const fs::path& path, bool compress,
                            std::chrono::system_clock::time_point modified) {
    if (name.size() > 0xFFFF) nameTooLong();
    struct stat st {};
    if (::fstat(source, &st) != 0) fileFailure("cannot read file", path, errno);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));

    Header h;
    h.name = name;
    h.offset = offset_;
    std::tie(h.time, h.date) = ZipWriter::dosTime(modified);
    // The header is written after the data, with the sizes then known, but its length must be
    // known before: a file that may need zip64 sizes gets room for them in its local header. A
    // file that grows past the classic limit while it is read is written again with that room.
    h.localZip64 = size >= kZip64Limit;
    Streamed streamed;
    while (true) {
        const std::uint64_t data =
            offset_ + kLocalFixed + name.size() + (h.localZip64 ? kLocalZip64Extra : 0);
        if (!(compress && size > 0 && deflateInto(source, path, fd_, data, size, streamed))) {
            streamed = storeInto(source, path, fd_, data, size);
        }
        h.method = streamed.deflated ? 8 : 0;
        h.crc = streamed.crc;
        h.compressed = streamed.written;
        h.plain = streamed.plain;
        if (h.localZip64 || !h.sizesTooLarge()) break;
        h.localZip64 = true;
    }
    Bytes local;
    appendLocalHeader(local, h);
    writeAt(fd_, local.data(), local.size(), offset_);
    zipWriterAppendCentralRecord(central_, h);
    offset_ += local.size() + streamed.written;
    ++count_;
}

void ZipFileWriter::finish() {
    Bytes tail = central_;
    zip::appendArchiveEnd(tail, count_, central_.size(), offset_);
    writeAt(fd_, tail.data(), tail.size(), offset_);
    // A deflate attempt given up may have left bytes past the end.
    if (::ftruncate(fd_, static_cast<off_t>(offset_ + tail.size())) != 0) {
        fileFailure("cannot write file", "zip", errno);
    }
}

}  // namespace tavremul
