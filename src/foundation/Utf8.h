#pragma once

// UTF-8 reading and writing shared by every part that handles outside text (certificate names,
// zip entry names, PDF strings, secrets, files in the support folder). Locale-independent.

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"

namespace tavremul::utf8 {

inline std::string_view asText(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends the UTF-8 encoding of a code point; a surrogate or a value above U+10FFFF becomes
// U+FFFD.
void append(std::string& out, char32_t codePoint);

// The code point that starts at `offset` and its length in bytes. `length` is 0 when the bytes
// there are not one well-formed sequence (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF or a sequence cut short).
struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 0;
};
Decoded decodeAt(std::string_view text, std::size_t offset);

// Whether the whole text is well-formed UTF-8.
bool isValid(std::string_view text);
inline bool isValid(ByteView bytes) {
    return isValid(asText(bytes));
}

// The code points of the text, each maximal ill-formed subpart becoming one U+FFFD (the
// Unicode recommended practice, which is also what the platform decoders do).
std::u32string decode(std::string_view text);
inline std::u32string decode(ByteView bytes) {
    return decode(asText(bytes));
}

// The text with each maximal ill-formed subpart replaced by U+FFFD; well-formed text comes back
// unchanged.
std::string lenient(std::string_view text);
inline std::string lenient(ByteView bytes) {
    return lenient(asText(bytes));
}

// The text with only A-Z (or a-z) changed: file extensions, keys and hex digits compare the same
// under every locale (std::tolower under tr_TR does not turn 'I' into 'i').
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

}  // namespace tavremul::utf8
