// A unit with a file-local helper.
#include <string>

namespace {

std::string text(const char* key) {
    return key;
}

}  // namespace
