#pragma once

// Checks a new card PIN before a PIN change is sent to the card.

#include <cstdint>
#include <optional>
#include <string>

namespace tavremul::PinRules {

// The localized message of the first rule the new PIN breaks, or absent when all hold. In this
// order: current empty, new empty, new differs from its repetition, new equals current, new
// begins or ends with a blank (line breaks do not count), fewer characters than minLength, more
// than maxLength (only a maxLength from 1 to 1023 sets an upper limit). Characters are the ones
// a user sees (a letter with combining marks counts once).
std::optional<std::string> check(const std::string& current, const std::string& newPin,
                                 const std::string& repeat, std::uint64_t minLength,
                                 std::uint64_t maxLength);

// The number of user-perceived characters of UTF-8 text.
std::size_t characterCount(const std::string& text);

}  // namespace tavremul::PinRules
