// Another unit of the same target: its text() takes another parameter, so in one batch it
// would compile and take the first unit's calls with a string literal.
#include <string>
#include <string_view>

namespace {

std::string text(std::string_view key) {
    return std::string(key);
}

}  // namespace
