/*
 * Converts bytes to hexadecimal text and back, and decodes Base64. Both parsers collect into a
 * local buffer and give up at the first bad character, so a caller never receives a partial
 * result.
 */
#include "foundation/Bytes.h"

namespace tavremul {

static std::string hexWith(ByteView bytes, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half comes first: 0xAF with the lower-case digits gives "af".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string hexString(ByteView bytes) {
    return hexWith(bytes, "0123456789abcdef");
}

std::string upperHexString(ByteView bytes) {
    return hexWith(bytes, "0123456789ABCDEF");
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseHex(std::string_view text, Bytes& out) {
    if (text.size() % 2 != 0) return false;
    Bytes result;
    result.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        result.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // Assigned only after the whole text has parsed, which is what leaves the caller's bytes
    // untouched on failure.
    out = std::move(result);
    return true;
}

static int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<Bytes> parseBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Four characters of 6 bits form one 24-bit group, with "=" counted as zero bits. "TWE="
        // has the values 19, 22, 4 and 0, so the group is 0x4D6100; one padding character drops
        // the last octet and leaves 4D 61, "Ma".
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int value = 0;
            if (c == '=') {
                // Padding may stand only in the third or fourth place of the last group, as at
                // least two characters are needed for one octet.
                if (!last || k < 2) return std::nullopt;
                ++padding;
            } else {
                if (padding) return std::nullopt;  // data after padding
                value = base64Value(c);
                if (value < 0) return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

}  // namespace tavremul
