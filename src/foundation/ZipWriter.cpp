#include "foundation/ZipWriter.h"

#include "foundation/RawDeflate.h"
#include "foundation/ZipPackage.h"

namespace tavremul {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Names = 0x0800;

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
    const std::uint32_t crc = CRC32::checksum(data);

    Bytes deflated;
    std::uint16_t method = 0;
    if (compress && !data.empty()) {
        deflated = RawDeflate::deflate(data);
        if (!deflated.empty() && deflated.size() < data.size()) method = 8;
    }
    const ByteView written = method == 8 ? ByteView(deflated) : data;
    const auto [time, date] = dosTime(modified);
    const auto offset = static_cast<std::uint32_t>(local_.size());
    // Sizes above 32 bits make data() refuse the archive; the fields just must not wrap into
    // something that looks valid meanwhile.
    const auto writtenSize =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(written.size(), maxBytes));
    const auto plainSize =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(data.size(), maxBytes));
    const auto nameLength = static_cast<std::uint16_t>(name.size());

    appendU32(local_, kLocalSignature);
    appendU16(local_, kVersion);
    appendU16(local_, kUtf8Names);
    appendU16(local_, method);
    appendU16(local_, time);
    appendU16(local_, date);
    appendU32(local_, crc);
    appendU32(local_, writtenSize);
    appendU32(local_, plainSize);
    appendU16(local_, nameLength);
    appendU16(local_, 0);
    local_.insert(local_.end(), name.begin(), name.end());
    local_.insert(local_.end(), written.begin(), written.end());

    appendU32(central_, kCentralSignature);
    appendU16(central_, kVersion);
    appendU16(central_, kVersion);
    appendU16(central_, kUtf8Names);
    appendU16(central_, method);
    appendU16(central_, time);
    appendU16(central_, date);
    appendU32(central_, crc);
    appendU32(central_, writtenSize);
    appendU32(central_, plainSize);
    appendU16(central_, nameLength);
    appendU16(central_, 0);  // extra field
    appendU16(central_, 0);  // comment
    appendU16(central_, 0);  // disk number start
    appendU16(central_, 0);  // internal attributes
    appendU32(central_, 0);  // external attributes
    appendU32(central_, offset);
    central_.insert(central_.end(), name.begin(), name.end());
    ++count_;
}

Bytes ZipWriter::data() const {
    const std::uint64_t size = std::uint64_t(local_.size()) + central_.size();
    if (size > maxBytes || count_ > maxEntries || nameTooLong_) {
        throw ZipPackage::ZipError(ZipPackage::ZipError::Kind::unsupported);
    }
    Bytes out;
    out.reserve(local_.size() + central_.size() + 22);
    out.insert(out.end(), local_.begin(), local_.end());
    out.insert(out.end(), central_.begin(), central_.end());
    appendU32(out, kEndSignature);
    appendU16(out, 0);
    appendU16(out, 0);
    appendU16(out, static_cast<std::uint16_t>(count_));
    appendU16(out, static_cast<std::uint16_t>(count_));
    appendU32(out, static_cast<std::uint32_t>(central_.size()));
    appendU32(out, static_cast<std::uint32_t>(local_.size()));
    appendU16(out, 0);
    return out;
}

}  // namespace tavremul
