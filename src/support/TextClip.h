#pragma once

// Length limits on texts that go out of the program, counted in user-perceived characters
// (grapheme clusters) or in UTF-8 bytes; neither ever splits a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavremul::TextClip {

// The first `limit` characters of the text; the whole text when it has no more. Ill-formed
// UTF-8 is read as U+FFFD first.
std::string characters(std::string_view text, std::size_t limit);

// The text unchanged when its UTF-8 length is at most `limit`; otherwise its longest run of
// whole characters from the start that stays within `limit` bytes. Ill-formed UTF-8 is read as
// U+FFFD first.
std::string bytes(std::string_view text, std::size_t limit);

}  // namespace tavremul::TextClip
