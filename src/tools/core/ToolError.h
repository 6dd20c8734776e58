#pragma once

// The error the document tools, the conversions and the archive operations raise themselves:
// one ready, localized message. Errors of the file system and of the zip reader pass through
// unchanged.

#include <exception>
#include <string>
#include <string_view>

#include "foundation/Localization.h"

namespace tavremul {

class ToolError : public std::exception {
public:
    explicit ToolError(std::string message, std::string key = {})
        : message_(std::move(message)), key_(std::move(key)) {}

    // The text of `key`, its "%@" placeholders filled with `args` in order.
    template <typename... Args>
    static ToolError fromKey(std::string_view key, const Args&... args) {
        return ToolError(localizedFormat(key, args...), std::string(key));
    }

    const std::string& message() const { return message_; }
    // The localisation key the message was made from (empty for a message made otherwise); for
    // callers and tests that must tell failures apart without reading texts.
    const std::string& key() const { return key_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::string key_;
};

}  // namespace tavremul
