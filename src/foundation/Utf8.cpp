/*
 * Checks, decodes and repairs UTF-8 by hand, so the result depends on no locale. One scanner
 * classifies the bytes at an offset and says how many to consume; the validating, decoding and
 * repairing loops differ just in what they do with its verdict. No state is kept between calls.
 * Writing goes the other way, from a code point to one to four bytes.
 */
#include "foundation/Utf8.h"

namespace tavremul::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the sequence a lead byte announces and the allowed range of the second byte
// (which excludes overlong forms, surrogates and values above U+10FFFF); 0 for a byte that
// cannot lead.
struct Lead {
    std::size_t length;
    unsigned char low, high;
};

// The narrow cases E0 and ED must be tested before the general three-byte range, which also
// contains ED. ED stops at 9F because ED A0 80 would encode the surrogate U+D800; F4 stops at 8F
// because F4 90 would start at U+110000. C0 and C1 fall through to 0, since they could encode only
// values below 0x80.
Lead leadOf(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from `offset` belong to the (possibly ill-formed) sequence there: its full
// length when well-formed, else the maximal prefix that could still have begun one (at least 1).
std::size_t scan(std::string_view text, std::size_t offset, bool& wellFormed, char32_t& value) {
    // The caller guarantees offset < text.size(). `value` is written only for a well-formed
    // sequence.
    const auto b = static_cast<unsigned char>(text[offset]);
    const Lead lead = leadOf(b);
    wellFormed = false;
    if (lead.length == 0) return 1;
    if (lead.length == 1) {
        wellFormed = true;
        value = b;
        return 1;
    }
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. E2 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t cp = b & (0x7F >> lead.length);
    std::size_t taken = 1;
    while (taken < lead.length) {
        if (offset + taken >= text.size()) return taken;
        const auto c = static_cast<unsigned char>(text[offset + taken]);
        const bool ok = taken == 1 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
        // The offending byte is not counted, so the next scan tries it as a lead: in E2 82 41 two
        // bytes are consumed and the 'A' survives.
        if (!ok) return taken;
        cp = (cp << 6) | (c & 0x3F);
        ++taken;
    }
    wellFormed = true;
    value = cp;
    return taken;
}

}  // namespace

void append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

Decoded decodeAt(std::string_view text, std::size_t offset) {
    // The end of the text gives length 0, just like ill-formed bytes, so a caller that must tell
    // them apart compares the offset itself.
    if (offset >= text.size()) return {};
    bool wellFormed = false;
    char32_t value = 0;
    std::size_t length = scan(text, offset, wellFormed, value);
    if (!wellFormed) return {};
    return {value, length};
}

bool isValid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        bool wellFormed = false;
        char32_t value = 0;
        i += scan(text, i, wellFormed, value);
        if (!wellFormed) return false;
    }
    return true;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // One slot per byte is enough, because each scan consumes at least one byte and yields one
    // code point.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool wellFormed = false;
        char32_t value = 0;
        i += scan(text, i, wellFormed, value);
        out.push_back(wellFormed ? value : kReplacement);
    }
    return out;
}

std::string lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool wellFormed = false;
        char32_t value = 0;
        std::size_t n = scan(text, i, wellFormed, value);
        if (wellFormed)
            out.append(text.substr(i, n));
        else
            out += "\xEF\xBF\xBD";
        // Always advances, as scan() returns at least 1. The output can outgrow the reservation:
        // one bad byte becomes three.
        i += n;
    }
    return out;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    // Bytes from 0x80 up are left alone, so multi-byte sequences stay intact.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace tavremul::utf8
