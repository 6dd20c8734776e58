#include "foundation/ZipWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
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

namespace fs = std::filesystem;

constexpr std::uint16_t kVersion = 20;
// "Version made by": the host byte 3 (Unix) over version 2.0. With an MS-DOS host byte, Info-ZIP
// unzip takes the names for the DOS code page whatever bit 11 says.
constexpr std::uint16_t kMadeBy = (3 << 8) | kVersion;
constexpr std::uint16_t kUtf8Names = 0x0800;
// A regular file, rw-r--r--, in the upper half of the external attributes (Unix hosts).
constexpr std::uint32_t kFileAttributes = std::uint32_t(S_IFREG | 0644) << 16;
constexpr std::size_t kBlock = std::size_t(1) << 20;

[[noreturn]] void tooLarge() {
    throw ZipPackage::ZipError(ZipPackage::ZipError::Kind::unsupported);
}

// What the local header and the central record of one entry say.
struct Header {
    std::string_view name;
    std::uint16_t method = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t plain = 0;
};

// The fields both headers share, from "version needed" to the extra field's length (0).
void appendSharedFields(Bytes& out, const Header& h) {
    appendU16(out, kVersion);
    appendU16(out, kUtf8Names);
    appendU16(out, h.method);
    appendU16(out, h.time);
    appendU16(out, h.date);
    appendU32(out, h.crc);
    appendU32(out, h.compressed);
    appendU32(out, h.plain);
    appendU16(out, static_cast<std::uint16_t>(h.name.size()));
    appendU16(out, 0);  // extra field
}

void appendLocalHeader(Bytes& out, const Header& h) {
    appendU32(out, kLocalSignature);
    appendSharedFields(out, h);
    out.insert(out.end(), h.name.begin(), h.name.end());
}

void zipWriterAppendCentralRecord(Bytes& out, const Header& h, std::uint32_t localOffset) {
    appendU32(out, kCentralSignature);
    appendU16(out, kMadeBy);
    appendSharedFields(out, h);
    appendU16(out, 0);  // comment
    appendU16(out, 0);  // disk number start
    appendU16(out, 0);  // internal attributes
    appendU32(out, kFileAttributes);
    appendU32(out, localOffset);
    out.insert(out.end(), h.name.begin(), h.name.end());
}

// Sizes above 32 bits make the archive refused; the fields just must not wrap into something
// that looks valid meanwhile.
std::uint32_t field32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, ZipWriter::maxBytes));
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

// Deflates the source into the archive at `at`, as long as the result stays strictly smaller
// than `limit` (the source's size); false when it would not.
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
    Bytes input(kBlock);
    Bytes output(kBlock / 4);
    std::uint32_t crc = 0;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const std::size_t n = readAt(source, input.data(), input.size(), read, path);
        crc = crcUpdate(crc, input.data(), n);
        read += n;
        if (n < input.size()) flush = Z_FINISH;
        zs.next_in = input.data();
        zs.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        do {
            zs.next_out = output.data();
            zs.avail_out = static_cast<uInt>(output.size());
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) return false;
            const std::size_t produced = output.size() - zs.avail_out;
            // Never smaller any more: stored is what this entry will be.
            if (written + produced >= std::max(limit, read)) return false;
            writeAt(fd, output.data(), produced, at + written);
            written += produced;
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    out = {crc, read, written, true};
    return true;
}

// Copies the source into the archive at `at` as it is, with its CRC-32.
Streamed storeInto(int source, const fs::path& path, int fd, std::uint64_t at) {
    Bytes block(kBlock);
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
    h.compressed = field32(written.size());
    h.plain = field32(data.size());
    const auto offset = static_cast<std::uint32_t>(local_.size());
    appendLocalHeader(local_, h);
    local_.insert(local_.end(), written.begin(), written.end());
    zipWriterAppendCentralRecord(central_, h, offset);
    ++count_;
}

Bytes ZipWriter::data() const {
    const std::uint64_t size = std::uint64_t(local_.size()) + central_.size();
    if (size > maxBytes || count_ > maxEntries || nameTooLong_) tooLarge();
    Bytes out;
    out.reserve(local_.size() + central_.size() + 22);
    out.insert(out.end(), local_.begin(), local_.end());
    out.insert(out.end(), central_.begin(), central_.end());
    appendEndRecord(out, count_, central_.size(), local_.size());
    return out;
}

ZipFileWriter::ZipFileWriter(int fd) : fd_(fd) {}

void ZipFileWriter::addFile(std::string_view name, int source, const fs::path& path, bool compress,
                            std::chrono::system_clock::time_point modified) {
    if (name.size() > 0xFFFF || count_ + 1 > ZipWriter::maxEntries) tooLarge();
    struct stat st {};
    if (::fstat(source, &st) != 0) fileFailure("cannot read file", path, errno);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));

    Header h;
    h.name = name;
    std::tie(h.time, h.date) = ZipWriter::dosTime(modified);
    const std::uint64_t header = offset_;
    const std::uint64_t data = header + kLocalFixed + name.size();
    if (data > ZipWriter::maxBytes) tooLarge();

    Streamed streamed;
    if (!(compress && size > 0 && deflateInto(source, path, fd_, data, size, streamed))) {
        streamed = storeInto(source, path, fd_, data);
    }
    if (data + streamed.written > ZipWriter::maxBytes) tooLarge();
    h.method = streamed.deflated ? 8 : 0;
    h.crc = streamed.crc;
    h.compressed = field32(streamed.written);
    h.plain = field32(streamed.plain);
    Bytes local;
    appendLocalHeader(local, h);
    writeAt(fd_, local.data(), local.size(), header);
    zipWriterAppendCentralRecord(central_, h, static_cast<std::uint32_t>(header));
    offset_ = data + streamed.written;
    ++count_;
}

void ZipFileWriter::finish() {
    if (offset_ + central_.size() > ZipWriter::maxBytes) tooLarge();
    Bytes tail = central_;
    appendEndRecord(tail, count_, central_.size(), offset_);
    writeAt(fd_, tail.data(), tail.size(), offset_);
    // A deflate attempt given up may have left bytes past the end.
    if (::ftruncate(fd_, static_cast<off_t>(offset_ + tail.size())) != 0) {
        fileFailure("cannot write file", "zip", errno);
    }
}

}  // namespace tavremul
