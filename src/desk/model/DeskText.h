#pragma once

// Small locale-free text helpers of the desk client.

#include <string>
#include <string_view>

#include "foundation/Utf8.h"

namespace tavremul::DeskText {

// ASCII letters in lower case; every other byte unchanged.
inline std::string asciiLower(std::string_view text) {
    return utf8::asciiLower(text);
}

// The text without white space and line ends at either end: tab, LF, VT, FF, CR, space, NEL,
// no-break space and the other Unicode space separators, line and paragraph separators.
std::string_view trim(std::string_view text);

}  // namespace tavremul::DeskText
