#pragma once

// The one error of the card layer: a ready, localized message for people, a machine code for
// web callers and a few flags for the PIN dialogs. As an Error its code is the machine code, or
// the text key of the message when there is none.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Localization.h"

namespace tavremul {

class CardError : public Error {
public:
    CardError(std::string message, std::optional<std::string> code,
              std::map<std::string, bool> details = {}, bool isPinError = false)
        : Error(std::move(message), code.value_or(std::string())),
          code_(std::move(code)),
          details_(std::move(details)),
          isPinError_(isPinError) {}

    // A card error whose message is the localized text of `key` filled with `args`.
    template <typename... Args>
    static CardError fromKey(std::optional<std::string> code, std::string_view key,
                             const Args&... args) {
        Error base(localizedFormat(key, args...), code.value_or(std::string(key)));
        return CardError(std::move(base), std::move(code));
    }

    // message() is the user text, already localized and filled in.

    // A fixed upper-case word naming the failure ("NO_TOKEN", "PIN_INCORRECT" ...), or absent.
    const std::optional<std::string>& code() const noexcept { return code_; }
    // Extra flags; only "PIN_INCORRECT" carries some ("son_deneme", "az_deneme", "sayac_hatasi").
    const std::map<std::string, bool>& details() const noexcept { return details_; }
    // True when the failure concerns the PIN; such failures leave the driver loaded.
    bool isPinError() const noexcept { return isPinError_; }

    // The code, or `fallback` when there is none.
    std::string codeOr(std::string_view fallback) const {
        return code_ ? *code_ : std::string(fallback);
    }

    CardError& withDetails(std::map<std::string, bool> details) {
        details_ = std::move(details);
        return *this;
    }
    CardError& withPinError(bool isPinError) {
        isPinError_ = isPinError;
        return *this;
    }

private:
    CardError(Error base, std::optional<std::string> code)
        : Error(std::move(base)), code_(std::move(code)) {}

    std::optional<std::string> code_;
    std::map<std::string, bool> details_;
    bool isPinError_ = false;
};

}  // namespace tavremul
