// Verifies arbitrary bytes as an XML signature file, as an OpenDocument package, and as the
// signatures entry of a small package. The verifiers never throw, and a record is valid only
// without an error message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/ZipPackage.h"
#include "verify/XmlSignatureVerifier.h"

using tavremul::Bytes;
using tavremul::ByteView;
using tavremul::ZipPackage;
namespace SignatureVerifier = tavremul::SignatureVerifier;

namespace {

void check(const SignatureVerifier::Result& r) {
    if (r.valid && !r.error.empty()) std::abort();
    if (r.signatureCount < 0) std::abort();
}

// A stored-only archive holding "content.xml"; the fuzz input becomes its signatures entry.
const ZipPackage& basePackage() {
    static const ZipPackage package = [] {
        const std::string name = "content.xml";
        const std::string body = "<a/>";
        Bytes zip;
        const auto u16 = [&](unsigned v) {
            tavremul::appendU16(zip, static_cast<std::uint16_t>(v));
        };
        const auto u32 = [&](std::uint32_t v) { tavremul::appendU32(zip, v); };
        const std::uint32_t crc = tavremul::CRC32::checksum(
            ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        u32(0x04034b50), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc);
        u32(static_cast<std::uint32_t>(body.size())), u32(static_cast<std::uint32_t>(body.size()));
        u16(static_cast<unsigned>(name.size())), u16(0);
        zip.insert(zip.end(), name.begin(), name.end());
        zip.insert(zip.end(), body.begin(), body.end());
        const auto central = static_cast<std::uint32_t>(zip.size());
        u32(0x02014b50), u16(20), u16(20), u16(0), u16(0), u16(0), u16(0), u32(crc);
        u32(static_cast<std::uint32_t>(body.size())), u32(static_cast<std::uint32_t>(body.size()));
        u16(static_cast<unsigned>(name.size())), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
        zip.insert(zip.end(), name.begin(), name.end());
        const auto centralSize = static_cast<std::uint32_t>(zip.size()) - central;
        u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(centralSize), u32(central), u16(0);
        return ZipPackage(zip);
    }();
    return package;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    check(SignatureVerifier::verifyXMLData(input));
    check(SignatureVerifier::verifyODFData(Bytes(data, data + size)));
    check(SignatureVerifier::verifyODFData(
        basePackage().replacing("META-INF/documentsignatures.xml", input)));
    return 0;
}
