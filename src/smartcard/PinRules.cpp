#include "smartcard/PinRules.h"

#include <vector>

#include <openssl/crypto.h>

#include "foundation/Localization.h"
#include "foundation/Utf8.h"

namespace tavremul::PinRules {

namespace {

// Code points of UTF-8 text; a byte that does not begin a well-formed sequence counts as one
// code point of its own.
std::vector<char32_t> codePoints(const std::string& s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const utf8::Decoded d = utf8::decodeAt(s, i);
        out.push_back(d.length ? d.codePoint : char32_t(0xFFFD));
        i += d.length ? d.length : 1;
    }
    return out;
}

// The code points of a PIN, wiped when they go out of scope.
struct PinCodePoints {
    explicit PinCodePoints(const std::string& text) : values(codePoints(text)) {}
    ~PinCodePoints() {
        if (!values.empty()) OPENSSL_cleanse(values.data(), values.size() * sizeof(char32_t));
    }
    PinCodePoints(const PinCodePoints&) = delete;
    PinCodePoints& operator=(const PinCodePoints&) = delete;
    std::vector<char32_t> values;
};

// Characters that never start a character of their own: combining marks, variation selectors,
// emoji skin-tone modifiers and the zero-width joiner (which also glues the next one on).
bool extendsPrevious(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
           (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x65F) ||
           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0100 && c <= 0xE01EF) || c == 0x200D;
}

bool isRegionalIndicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Horizontal white space: tab and the space separators; line breaks are not blanks here.
bool isBlank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t characterCount(const std::string& text) {
    const PinCodePoints holder(text);
    const std::vector<char32_t>& cps = holder.values;
    std::size_t count = 0;
    bool joinNext = false;
    bool openFlag = false;  // a regional indicator waiting for its pair
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (count > 0 && (extendsPrevious(c) || joinNext)) {
            joinNext = c == 0x200D;
            continue;
        }
        if (count > 0 && c == 0x0A && cps[i - 1] == 0x0D) continue;  // CR LF is one
        if (isRegionalIndicator(c) && openFlag) {
            openFlag = false;
            continue;
        }
        openFlag = isRegionalIndicator(c);
        joinNext = c == 0x200D;
        ++count;
    }
    return count;
}

std::optional<std::string> check(const std::string& current, const std::string& newPin,
                                 const std::string& repeat, std::uint64_t minLength,
                                 std::uint64_t maxLength) {
    if (current.empty()) return localizedFormat("core_pin_rule_current_empty");
    if (newPin.empty()) return localizedFormat("core_pin_rule_new_empty");
    if (newPin != repeat) return localizedFormat("core_pin_rule_mismatch");
    if (newPin == current) return localizedFormat("core_pin_rule_same_as_current");
    {
        const PinCodePoints cps(newPin);
        if (isBlank(cps.values.front()) || isBlank(cps.values.back()))
            return localizedFormat("core_pin_rule_whitespace");
    }
    const std::size_t count = characterCount(newPin);
    if (count < minLength) return localizedFormat("core_pin_rule_too_short", minLength);
    if (maxLength >= 1 && maxLength <= 1023 && count > maxLength)
        return localizedFormat("core_pin_rule_too_long", maxLength);
    return std::nullopt;
}

}  // namespace tavremul::PinRules
