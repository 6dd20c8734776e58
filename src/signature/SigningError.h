#pragma once

// The error of the signers, the PDF and long-term-validation code, the card identity and the
// blocking HTTP exchange: one ready, localized message.

#include <exception>
#include <string>
#include <string_view>

#include "foundation/Localization.h"

namespace tavremul {

class SigningError : public std::exception {
public:
    // A message used as it stands (an invalid network address is shown as the address itself).
    explicit SigningError(std::string message) : message_(std::move(message)) {}

    // The localized text of `key` with its placeholders filled from `args`.
    template <typename... Args>
    static SigningError fromKey(std::string_view key, const Args&... args) {
        return SigningError(localizedFormat(key, args...));
    }

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace tavremul
