#pragma once

// Small locale-free text helpers shared by the loopback server and its request readers.

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/Utf8.h"

namespace tavremul::ServiceText {

char asciiLower(char c);
char asciiUpper(char c);
inline std::string asciiLower(std::string_view text) {
    return utf8::asciiLower(text);
}
inline std::string asciiUpper(std::string_view text) {
    return utf8::asciiUpper(text);
}

// Removes white space from both ends of UTF-8 text: tab, space and the other Unicode space
// separators, and with `lineBreaks` also LF, VT, FF, CR, NEL, LS and PS.
std::string_view trim(std::string_view text, bool lineBreaks);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The text of ISO 8859-1 bytes, as UTF-8.
std::string latin1ToUTF8(std::string_view bytes);

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t scalarCount(std::string_view utf8);

}  // namespace tavremul::ServiceText
