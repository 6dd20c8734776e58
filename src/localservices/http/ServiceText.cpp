/*
 * Text helpers that work on raw bytes and keep no state, so the locale plays no part. Trimming
 * recognises Unicode white space by its UTF-8 byte sequences and returns a view into the caller's
 * text, which must outlive it. Latin-1 conversion builds a new string.
 */
#include "localservices/http/ServiceText.h"

#include "foundation/Utf8.h"

namespace tavremul::ServiceText {

// Bytes from 0x80 up pass through unchanged, so multi-byte UTF-8 sequences stay intact.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

namespace {

// Length of the white-space character at the front of `t`, 0 when there is none.
std::size_t leadingSpace(std::string_view t, bool lineBreaks) {
    if (t.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    unsigned char c = b(0);
    if (c == 0x09 || c == 0x20) return 1;
    if (lineBreaks && c >= 0x0A && c <= 0x0D) return 1;
    // U+00A0 is always white space; U+0085 (next line) counts only with `lineBreaks`.
    if (c == 0xC2 && t.size() >= 2) {
        if (b(1) == 0xA0) return 2;
        if (lineBreaks && b(1) == 0x85) return 2;
    }
    // The size check keeps b(1) and b(2) inside the view when a sequence is cut short.
    if (t.size() >= 3) {
        if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
        if (c == 0xE2 && b(1) == 0x80 && b(2) >= 0x80 && b(2) <= 0x8A) return 3;
        if (c == 0xE2 && b(1) == 0x80 && b(2) == 0xAF) return 3;
        if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
        if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
        if (lineBreaks && c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
    }
    return 0;
}

// Length of the white-space character at the end of `t`, 0 when there is none.
std::size_t trailingSpace(std::string_view t, bool lineBreaks) {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
        std::string_view tail = t.substr(t.size() - n);
        // The match must fill the whole tail: for "a x" the two-byte tail " x" gives 1, not 2, so
        // the inner space stays.
        if (leadingSpace(tail, lineBreaks) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim(std::string_view text, bool lineBreaks) {
    while (std::size_t n = leadingSpace(text, lineBreaks)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text, lineBreaks)) text.remove_suffix(n);
    return text;
}

bool isValidUTF8(std::string_view bytes) {
    return utf8::isValid(bytes);
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into the
            // continuation byte.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::size_t scalarCount(std::string_view utf8) {
    std::size_t count = 0;
    for (char ch : utf8) {
        // Continuation bytes (10xxxxxx) are skipped, so 0xC3 0xA9 counts once; the count is exact
        // only for valid UTF-8.
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace tavremul::ServiceText
