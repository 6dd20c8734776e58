#pragma once

// The one ASN.1 reader and writer: cuts bytes into tag-length-value elements without
// interpreting them, builds elements from already encoded children, and turns BER
// indefinite-length encodings into definite-length ones. Callers pick children by position.
//
// Everything here is a pure function, locale-independent and safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Error.h"

namespace tavremul::DER {

// The only error of the reader: the bytes are not what was expected ("malformed DER", code
// "der_malformed"). No localized text of its own; callers wrap it in a localized message or treat
// the structure as absent.
class DERError : public Error {
public:
    enum class Kind { malformed };

    DERError() : Error("malformed DER", "der_malformed") {}
    Kind kind() const noexcept { return Kind::malformed; }
};

// One parsed element. Owns its bytes: it stays valid after the input it was cut from is gone.
struct Node {
    std::uint8_t tag = 0;  // the identifier octet exactly as found
    Bytes raw;             // identifier, length octets and content
    Bytes content;         // content octets only

    // INTEGER (0x02) of at most 8 octets, accumulated big-endian as an unsigned number (no sign
    // is applied: content FF gives 255; empty content gives 0). Absent otherwise.
    std::optional<std::int64_t> intValue() const;

    // Dotted text of an OBJECT IDENTIFIER (0x06) with at least one complete subidentifier;
    // absent otherwise. Arcs of any size are written exactly.
    std::optional<std::string> oidString() const;

    bool operator==(const Node&) const = default;
};

struct ReadResult {
    Node node;
    std::size_t next = 0;  // offset just behind the element
};

// The element whose identifier octet is at `offset`. Single-octet identifiers only; definite
// lengths of up to four length octets (non-minimal forms accepted). Throws DERError.
ReadResult read(ByteView bytes, std::size_t offset);

// The single element that fills `bytes` exactly (empty input and trailing octets fail).
Node parse(ByteView bytes);

// The consecutive elements that fill `bytes` exactly, in order (empty input: empty list).
std::vector<Node> parseAll(ByteView bytes);

// Definite-length encoding of the (possibly BER, indefinite-length) element at `offset`;
// `offset` is advanced behind it. Start with depth 0; at most 64 nesting levels. Unchanged
// elements are returned octet for octet. Throws DERError.
Bytes reencode(ByteView bytes, std::size_t& offset, int depth = 0);

// ---- writers (never fail; each returns one complete element, except length()) ----

// The length octets alone, minimal form.
Bytes length(std::size_t n);

// Identifier, minimal length, content.
Bytes tlv(std::uint8_t tag, ByteView content);

// OBJECT IDENTIFIER from dotted text ("2.16.840.1.101.3.4.2.1"); needs at least two arcs.
Bytes oid(std::string_view dotted);

// SEQUENCE of the encoded elements in the given order.
Bytes sequence(const std::vector<Bytes>& elements);

// SET of the encoded elements in canonical order: sorted by unsigned octet comparison, a prefix
// before the longer encoding, stable for equal encodings. The argument is not changed.
Bytes set(const std::vector<Bytes>& elements);

// Minimal two's-complement INTEGER of n (callers pass small non-negative numbers).
Bytes integer(std::int64_t n);

// Minimal positive INTEGER of a big-endian magnitude (a serial number, a signature component).
Bytes unsignedInteger(ByteView magnitude);

// UTCTime "yyMMddHHmmssZ" in UTC; fractions of a second are dropped, the year is taken mod 100.
Bytes utcTime(std::chrono::system_clock::time_point time);

// The encoded NULL, 05 00.
const Bytes& null();

// ---- text of string contents ----

// The octets decoded as UTF-8; every ill-formed sequence (maximal subpart) becomes U+FFFD.
std::string utf8Text(ByteView bytes);

}  // namespace tavremul::DER
