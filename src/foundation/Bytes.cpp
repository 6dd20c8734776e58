#include "foundation/Bytes.h"

namespace tavremul {

static std::string hexWith(ByteView bytes, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string hexString(ByteView bytes) { return hexWith(bytes, "0123456789abcdef"); }

std::string upperHexString(ByteView bytes) { return hexWith(bytes, "0123456789ABCDEF"); }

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
    out = std::move(result);
    return true;
}

}  // namespace tavremul
