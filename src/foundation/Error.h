#pragma once

// The base of every error the engine throws: a message ready to show a person (already
// localized where it comes from a text key) and a short code for programs and logs (the text
// key, or a name of the error's own). Callers that only report a failure catch this one type.

#include <exception>
#include <string>
#include <string_view>

#include "foundation/Localization.h"

namespace tavremul {

class Error : public std::exception {
public:
    explicit Error(std::string message, std::string code = {})
        : message_(std::move(message)), code_(std::move(code)) {}

    // The localized text of `key` with its placeholders filled from `args`; the key is the code.
    template <typename... Args>
    static Error fromKey(std::string_view key, const Args&... args) {
        return Error(localizedFormat(key, args...), std::string(key));
    }

    const std::string& message() const noexcept { return message_; }
    const std::string& code() const noexcept { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::string code_;
};

}  // namespace tavremul
