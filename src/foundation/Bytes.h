#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavremul {

// The one byte-string type of the system.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
// The bytes of a text, without a copy.
inline ByteView byteView(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline std::string toString(ByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Lower-case hexadecimal of the bytes.
std::string hexString(ByteView bytes);

// Upper-case hexadecimal of the bytes, two digits a byte, no separators.
std::string upperHexString(ByteView bytes);

// Reads hexadecimal text (either case, no separators). Returns false, leaving `out` unchanged,
// when the length is odd or a character is not a hex digit.
bool parseHex(std::string_view text, Bytes& out);

// Reads strict standard Base64: the RFC 4648 alphabet, the length a multiple of four, "=" only
// as one or two closing characters; the empty text is no bytes. Absent on any other input
// (white space and line breaks too: a caller that allows them removes them first).
std::optional<Bytes> parseBase64(std::string_view text);

}  // namespace tavremul
