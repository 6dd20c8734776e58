#pragma once

// Small text helpers shared by the self-tests' report lines.

#include <string>
#include <string_view>
#include <vector>

namespace tavremul::selfcheck {

// The pieces with `separator` between them ("" for none).
inline std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

}  // namespace tavremul::selfcheck
