#pragma once

// Writes zip archives: UTF-8 names (flag bit 11) in entries made on a Unix host (the host byte of
// "version made by" is 3, with regular-file permissions in the external attributes), so Info-ZIP
// unzip, 7-Zip, bsdtar and Python's zipfile all read the names as the UTF-8 they are; entries
// stored or deflated, MS-DOS modification times, no data descriptors. Sizes and offsets of 4 GiB
// or more and 65,535 entries or more are written in zip64 structures (the zip64 extra field of
// the headers, the zip64 end record and its locator); everything below stays classic. ZipWriter
// builds a small archive in memory; ZipFileWriter streams entries from files into an open file,
// holding no more than a few blocks of them. The zip reader of this folder (ZipPackage) reads
// both.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "foundation/Bytes.h"

namespace tavremul {

class ZipWriter {
public:
    // Appends one entry named exactly `name` (a "/" makes a path; no folder entries are added,
    // nothing is checked or merged). With `compress`, non-empty data is deflated when the raw
    // deflate stream is strictly smaller, otherwise stored. Never fails.
    void add(std::string_view name, ByteView data, bool compress,
             std::chrono::system_clock::time_point modified);

    // The finished archive: local part, central directory, end record (after the zip64 end
    // record and locator when the count or the directory's place needs them). Throws
    // ZipPackage::ZipError(unsupported) when a name is longer than 65,535 bytes. Leaves the
    // writer as it is.
    Bytes data() const;

    std::uint64_t entryCount() const { return count_; }

    // MS-DOS (time, date) of a moment in local time; odd seconds round down, years before 1980
    // are written as 1980 and years after 2107 as the last moment the format holds.
    static std::pair<std::uint16_t, std::uint16_t> dosTime(
        std::chrono::system_clock::time_point moment);

private:
    Bytes local_;
    Bytes central_;
    std::uint64_t count_ = 0;
    bool nameTooLong_ = false;
};

// Streams a zip archive into a file open for writing at offset 0 (a temporary file the caller
// commits): each entry's local header, then its data read from the source in blocks (deflated
// as it streams, or copied by the kernel when stored), then the header patched with the CRC-32
// and sizes; finish() writes the central directory and the end record and cuts the file there.
// A file of 4 GiB or more gets the zip64 sizes in its local header (both, as the format wants
// from a local header); a file whose size was not known to need them but turns out to (it grew
// while being read) is written again with them. Not copyable; one archive per writer.
class ZipFileWriter {
public:
    explicit ZipFileWriter(int fd);
    ZipFileWriter(const ZipFileWriter&) = delete;
    ZipFileWriter& operator=(const ZipFileWriter&) = delete;

    // Adds the content of the regular file open at `source` (read from its start to its end)
    // under `name`. With `compress`, non-empty content is deflated when that is strictly smaller;
    // once the deflated bytes reach the file's size the attempt is cut back and the content is
    // stored instead. `path` names the source in errors. Throws std::filesystem::filesystem_error
    // (read or write failure) and ZipPackage::ZipError(unsupported) for a name longer than
    // 65,535 bytes; the file then holds no finished archive.
    void addFile(std::string_view name, int source, const std::filesystem::path& path,
                 bool compress, std::chrono::system_clock::time_point modified);

    // Writes the central directory and the end record. Throws std::filesystem::filesystem_error.
    void finish();

    std::uint64_t entryCount() const { return count_; }

private:
    int fd_;
    std::uint64_t offset_ = 0;
    Bytes central_;
    std::uint64_t count_ = 0;
};

}  // namespace tavremul
