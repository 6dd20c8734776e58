/*
 * Normalises the typed figure, parses it independently of the locale, and checks its range before
 * the integer cast.
 */
#include "tools/core/TargetSize.h"

#include <charconv>
#include <cmath>
#include <string>

namespace tavremul {

std::optional<std::int64_t> targetSizeBytes(std::string_view answer) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!answer.empty() && space(answer.front())) answer.remove_prefix(1);
    while (!answer.empty() && space(answer.back())) answer.remove_suffix(1);
    std::string text(answer);
    for (char& c : text) {
        if (c == ',') c = '.';
    }
    // from_chars takes a minus sign but no leading plus.
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    double megabytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), megabytes);
    // Refuses leftovers: "1.234,5" became "1.234.5", which parses only up to the second point.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan"; the negated comparison catches nan.
    if (!(megabytes > 0) || !std::isfinite(megabytes)) return std::nullopt;
    const double bytes = std::trunc(megabytes * 1024.0 * 1024.0);
    // 2^63, exact as a double; casting it or more would be undefined.
    if (bytes >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

}  // namespace tavremul
