#pragma once

// The fixed parts of zip records that both the reader and the writer need.

#include <cstddef>
#include <cstdint>

namespace tavremul::zip {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
// A local file header's size before its name and extra field.
inline constexpr std::size_t kLocalFixed = 30;

}  // namespace tavremul::zip
