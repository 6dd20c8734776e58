#pragma once

// The one error of the card layer: a ready, localized message for people, a machine code for
// web callers and a few flags for the PIN dialogs.

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Localization.h"

namespace tavremul {

class CardError : public std::exception {
public:
    CardError(std::string message, std::optional<std::string> code,
              std::map<std::string, bool> details = {}, bool isPinError = false)
        : message_(std::move(message)),
          code_(std::move(code)),
          details_(std::move(details)),
          isPinError_(isPinError) {}

    // A card error whose message is the localized text of `key` filled with `args`.
    template <typename... Args>
    static CardError fromKey(std::optional<std::string> code, std::string_view key,
                             const Args&... args) {
        return CardError(localizedFormat(key, args...), std::move(code));
    }

    // The user text, already localized and filled in.
    const std::string& message() const noexcept { return message_; }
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

    const char* what() const noexcept override { return message_.c_str(); }

    CardError& withDetails(std::map<std::string, bool> details) {
        details_ = std::move(details);
        return *this;
    }
    CardError& withPinError(bool isPinError) {
        isPinError_ = isPinError;
        return *this;
    }

private:
    std::string message_;
    std::optional<std::string> code_;
    std::map<std::string, bool> details_;
    bool isPinError_ = false;
};

}  // namespace tavremul
