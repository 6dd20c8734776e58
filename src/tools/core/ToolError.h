#pragma once

// The error the document tools, the conversions and the archive operations raise themselves:
// one ready, localized message. Errors of the file system and of the zip reader pass through
// unchanged.

#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Localization.h"

namespace tavremul {

class ToolError : public Error {
public:
    explicit ToolError(std::string message, std::string key = {})
        : Error(std::move(message), std::move(key)) {}

    // The text of `key`, its "%@" placeholders filled with `args` in order.
    template <typename... Args>
    static ToolError fromKey(std::string_view key, const Args&... args) {
        return ToolError(localizedFormat(key, args...), std::string(key));
    }

    // The localisation key the message was made from (empty for a message made otherwise); for
    // callers and tests that must tell failures apart without reading texts. The same as code().
    const std::string& key() const { return code(); }
};

}  // namespace tavremul
