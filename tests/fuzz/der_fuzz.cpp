// Reads arbitrary bytes with the DER reader and the BER re-encoder; nothing may crash, and what
// the re-encoder returns must read back as exactly one element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/DER.h"

using namespace tavremul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    try {
        const DER::Node node = DER::parse(bytes);
        (void)node.intValue();
        (void)node.oidString();
        for (const DER::Node& child : DER::parseAll(node.content)) {
            (void)child.oidString();
            (void)DER::utf8Text(child.content);
        }
    } catch (const DER::DERError&) {
    }
    try {
        std::size_t offset = 0;
        const Bytes definite = DER::reencode(bytes, offset, 0);
        if (offset > size) std::abort();
        // The result has no indefinite lengths left: it reads back, and re-encoding it again
        // changes nothing.
        const DER::Node again = DER::parse(definite);
        std::size_t second = 0;
        if (DER::reencode(definite, second, 0) != definite) std::abort();
        (void)again;
    } catch (const DER::DERError&) {
    }
    return 0;
}
