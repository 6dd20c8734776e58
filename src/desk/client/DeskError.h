#pragma once

// The one error of every desk operation: the HTTP status of the answer that failed (0 when
// nothing was sent), the machine code and localization key the server or the client gave, and
// the wait the server asked for. Desk pages, the desk manager, support and the self-tests turn
// any desk failure into user text with DeskError::text. As an Error its message is the user text
// when it was made and its code the machine code, else the key, else "desk_server_error".

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "foundation/Error.h"

namespace tavremul {

class DeskError : public Error {
public:
    DeskError(int status, std::optional<std::string> code, std::optional<std::string> key,
              std::optional<std::int64_t> retryAfter = std::nullopt);

    int status() const noexcept { return status_; }
    const std::optional<std::string>& code() const noexcept { return code_; }
    const std::optional<std::string>& key() const noexcept { return key_; }
    const std::optional<std::int64_t>& retryAfter() const noexcept { return retryAfter_; }

    // The user text: the key's own text when it is an "errors_" key the string tables know,
    // otherwise "desk_server_error" filled with the status and the code (or the key, or nothing).
    // Read in the interface language of the moment.
    std::string message() const;

    // The user text of any failure of a desk operation: a DeskError's message, the time-out and
    // unreachable texts for transport failures, the keyring text for secret-store failures,
    // otherwise the failure's own description.
    static std::string text(const std::exception& error);
    static std::string text(const std::exception_ptr& error);

    bool operator==(const DeskError& other) const {
        return status_ == other.status_ && code_ == other.code_ && key_ == other.key_ &&
               retryAfter_ == other.retryAfter_;
    }

    // The errors the client raises itself.
    static DeskError notConfigured();
    static DeskError badResponse(int status);
    static DeskError badTokenPair();
    static DeskError badDownloadURL();
    static DeskError badLinkStart();
    static DeskError invalidToken();
    static DeskError sessionRevoked();
    static DeskError mediaEmpty();
    static DeskError mediaTooLarge();
    static DeskError mediaUnsupported();

private:
    int status_;
    std::optional<std::string> code_;
    std::optional<std::string> key_;
    std::optional<std::int64_t> retryAfter_;
};

}  // namespace tavremul
