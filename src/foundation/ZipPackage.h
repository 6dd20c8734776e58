#pragma once

// Classic zip archives held wholly in memory: reading the central directory, handing out one
// entry's bytes, and building a new archive in which one entry is replaced or added while every
// other entry is carried over byte for byte. Only one disk, stored or deflated entries and no
// encryption are handled. The central directory is read to its end by its size, so an archive of
// more than 65,535 entries (whose 16-bit count has wrapped) is read whole; zip64 end records and
// zip64 sizes and offsets are read, and refused only where an archive is rewritten.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Error.h"

namespace tavremul {

// Little-endian helpers of the zip formats. The offset counts from the view's own first byte;
// the caller guarantees that the bytes read lie inside the view.
inline std::uint16_t u16(ByteView bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}
inline std::uint32_t u32(ByteView bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(u16(bytes, offset)) |
           (static_cast<std::uint32_t>(u16(bytes, offset + 2)) << 16);
}
// Appends the low byte, then the high byte.
inline void appendU16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
// A 32-bit field: low half first.
inline void appendU32(Bytes& out, std::uint32_t value) {
    appendU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    appendU16(out, static_cast<std::uint16_t>(value >> 16));
}

// The CRC-32 of zip and gzip (reflected polynomial 0xEDB88320). The lookup table is built once
// per process on first use and is read-only afterwards, so any thread may call this.
namespace CRC32 {
std::uint32_t checksum(ByteView bytes);
}  // namespace CRC32

class ZipPackage {
public:
    // The one error of zip reading and writing: "malformed zip archive" (code "zip_malformed")
    // or "unsupported zip archive" (code "zip_unsupported").
    class ZipError : public Error {
    public:
        enum class Kind {
            malformed,    // the bytes are not a well-formed archive
            unsupported,  // well-formed, but outside the handled subset (zip64, encryption ...)
        };
        explicit ZipError(Kind kind);
        Kind kind() const { return kind_; }
        bool operator==(const ZipError& other) const { return kind_ == other.kind_; }

    private:
        Kind kind_;
    };

    // One central-directory record.
    struct Entry {
        std::string name;  // the name bytes as UTF-8, invalid sequences replaced by U+FFFD
        std::uint16_t method = 0;
        std::uint16_t flags = 0;
        std::uint32_t crc32 = 0;
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
        std::uint64_t localHeaderOffset = 0;
        Bytes centralRecord;  // the complete raw record: 46 fixed bytes, name, extra, comment
        bool zip64 = false;   // a size or the offset came from the zip64 extra field

        bool operator==(const Entry&) const = default;
    };

    // Largest declared size of a deflated entry that contents() inflates; larger ones are
    // refused as unsupported before anything is allocated.
    static constexpr std::uint64_t maxEntrySize = std::uint64_t(512) << 20;

    // Reads the end record and every central record (no entry data). Throws ZipError.
    explicit ZipPackage(Bytes data);

    // The first entry (in file order) whose local record (header, name, extra field and
    // compressed data) runs into the next entry's or into the central directory, or null. Entries
    // that share bytes are how a small archive unpacks to gigabytes (a zip bomb); unzip refuses
    // them as overlapped components, and so does the extraction.
    const Entry* overlappingEntry() const;

    // The bytes of one entry as the archive holds them (compressed or stored), after its local
    // header, name and extra field; a view into `data`. Throws ZipError(malformed) for a broken
    // local header or data out of range. For entries too large for contents(), read as a stream.
    ByteView storedBytes(const Entry& entry) const;

    // The uncompressed bytes of one entry of this package. Throws ZipError: malformed for a
    // broken local header, data out of range, or a deflate stream that does not produce exactly
    // the declared size (or declares more than its compressed size could ever produce);
    // unsupported for encryption, other methods, or a declared size above maxEntrySize.
    Bytes contents(const Entry& entry) const;

    // A complete new archive in which every entry named `name` is dropped and a stored entry of
    // that name holding `newBytes` is added last; all other entries keep their file order and
    // their bytes. `now` dates the new entry. Throws ZipError (unsupported when a value does not
    // fit the classic format: name, sizes or offsets, entry count, year).
    Bytes replacing(
        std::string_view name, ByteView newBytes,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    // The MS-DOS (time, date) of a moment in the process's local time zone. Years before 1980
    // give a year field of 0; a year after 2107 cannot be represented and throws
    // ZipError(unsupported).
    static std::pair<std::uint16_t, std::uint16_t> dosTime(
        std::chrono::system_clock::time_point moment);

    Bytes data;                                // the whole archive
    std::vector<Entry> entries;                // in central-directory order
    std::uint64_t centralDirectoryOffset = 0;  // from the end record
};

}  // namespace tavremul
