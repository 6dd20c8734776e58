/*
 * Formats doubles as PDF operands, with an integer path for whole values and a fixed three-decimal
 * path for the rest.
 */
#include "pdf/stamp/PdfStamp.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace tavremul {

std::string PdfStamp::pdfNumber(double value) {
    if (!std::isfinite(value)) return "0";
    // The bound also keeps the cast to int64_t within range.
    if (value == std::trunc(value) && std::fabs(value) < 1e12) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
        return std::string(buf, r.ptr);
    }
    // Up to 309 integral digits, a sign, a point and three decimals.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    std::string text(buf, r.ptr);
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    // A small negative such as -0.0004 is printed as "-0.000" and trimmed to "-0" above.
    if (text == "-0") text = "0";
    return text;
}

}  // namespace tavremul
