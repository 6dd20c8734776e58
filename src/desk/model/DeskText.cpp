#include "desk/model/DeskText.h"

#include "foundation/Utf8.h"

namespace tavremul::DeskText {

namespace {

// The White_Space characters of Unicode.
bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto first = utf8::decodeAt(text, 0);
        if (first.length == 0 || !isSpace(first.codePoint)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        // The last code point starts at the last byte that is not a continuation byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const auto last = utf8::decodeAt(text, start);
        if (last.length != text.size() - start || !isSpace(last.codePoint)) break;
        text.remove_suffix(last.length);
    }
    return text;
}

}  // namespace tavremul::DeskText
