#pragma once

// The error of the signers, the PDF and long-term-validation code and the card identity: one
// ready, localized message.

#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace tavremul {

class SigningError : public Error {
public:
    // A message used as it stands (an invalid network address is shown as the address itself).
    explicit SigningError(std::string message, std::string code = {})
        : Error(std::move(message), std::move(code)) {}

    // The localized text of `key` with its placeholders filled from `args`.
    template <typename... Args>
    static SigningError fromKey(std::string_view key, const Args&... args) {
        return SigningError(localizedFormat(key, args...), std::string(key));
    }
};

}  // namespace tavremul
