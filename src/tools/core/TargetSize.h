#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavremul {

// The byte budget of the target-size image tool from the user's answer in megabytes: trimmed,
// a decimal comma accepted ("1,5" gives 1,572,864). Absent for anything that is not a number
// above 0, and for a budget that does not fit a signed 64-bit integer.
std::optional<std::int64_t> targetSizeBytes(std::string_view answer);

}  // namespace tavremul
