#pragma once

// The fixed parts of zip records that both the reader and the writer need, and the end of an
// archive as the writers close it.

#include <cstddef>
#include <cstdint>

#include "foundation/ZipPackage.h"

namespace tavremul::zip {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// A local file header's size before its name and extra field.
inline constexpr std::size_t kLocalFixed = 30;
// A central record's size before its name, extra field and comment.
inline constexpr std::size_t kCentralFixed = 46;
inline constexpr std::size_t kEndFixed = 22;
inline constexpr std::size_t kZip64EndFixed = 56;
inline constexpr std::size_t kZip64LocatorFixed = 20;
// The zip64 extended information extra field's header id.
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// "Version needed to extract" of anything that uses zip64 structures.
inline constexpr std::uint16_t kZip64Version = 45;
// A 32-bit size or offset at or above this, and a 16-bit count at or above kZip64Count, does not
// fit its classic field: the all-ones value there says "see the zip64 record".
inline constexpr std::uint64_t kZip64Limit = 0xFFFFFFFFu;
inline constexpr std::uint64_t kZip64Count = 0xFFFF;

inline void appendU64(Bytes& out, std::uint64_t value) {
    appendU32(out, static_cast<std::uint32_t>(value));
    appendU32(out, static_cast<std::uint32_t>(value >> 32));
}

// The end of a single-disk archive without a comment whose central directory of `count` records
// lies at `directoryOffset`, `directorySize` bytes long, and ends where `out` ends. When a value
// does not fit the classic end record, a zip64 end record and its locator come first and the
// classic field holds all ones; the others keep their values.
inline void appendArchiveEnd(Bytes& out, std::uint64_t count, std::uint64_t directorySize,
                             std::uint64_t directoryOffset) {
    const bool bigCount = count >= kZip64Count;
    const bool bigSize = directorySize >= kZip64Limit;
    const bool bigOffset = directoryOffset >= kZip64Limit;
    if (bigCount || bigSize || bigOffset) {
        const std::uint64_t zip64End = directoryOffset + directorySize;
        appendU32(out, kZip64EndSignature);
        appendU64(out, kZip64EndFixed - 12);  // the record after this field
        appendU16(out, (3 << 8) | kZip64Version);
        appendU16(out, kZip64Version);
        appendU32(out, 0);  // this disk
        appendU32(out, 0);  // the directory's disk
        appendU64(out, count);
        appendU64(out, count);
        appendU64(out, directorySize);
        appendU64(out, directoryOffset);
        appendU32(out, kZip64LocatorSignature);
        appendU32(out, 0);  // the zip64 end record's disk
        appendU64(out, zip64End);
        appendU32(out, 1);  // disks in all
    }
    const auto count16 = static_cast<std::uint16_t>(bigCount ? kZip64Count : count);
    appendU32(out, kEndSignature);
    appendU32(out, 0);  // this disk, the directory's disk
    appendU16(out, count16);
    appendU16(out, count16);
    appendU32(out, static_cast<std::uint32_t>(bigSize ? kZip64Limit : directorySize));
    appendU32(out, static_cast<std::uint32_t>(bigOffset ? kZip64Limit : directoryOffset));
    appendU16(out, 0);
}

}  // namespace tavremul::zip
