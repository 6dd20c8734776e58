#pragma once

// Which web pages may call the local services: a few built-in origins of our own sites, those
// named in "TAVREMUL_ALLOWED_ORIGINS", and those the desk manager adds at run time.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavremul {

class OriginAllowlist {
public:
    // The built-in origins: "https://" and a host of our own web service, no port, no path.
    static constexpr std::array<std::string_view, 4> defaults = {
        "https://app.tavremul.com.tr",
        "https://yonetim.tavremul.com.tr",
        "https://www.tavremul.com.tr",
        "https://tavremul.com.tr",
    };

    // The environment variable read (once) when the set is first made.
    static constexpr const char* environmentVariable = "TAVREMUL_ALLOWED_ORIGINS";

    // Trims white space and line breaks, drops every trailing "/", lower-cases. Nothing else.
    static std::string normalize(std::string_view origin);

    // The initial set: the defaults and the origins of the environment text, which is split at
    // ",", ";" and spaces (U+0020).
    static std::set<std::string> build(const std::optional<std::string>& environment);

    // Whether the (present, non-empty) value of a request's "Origin" header is allowed.
    static bool isAllowed(std::string_view origin);

    // Admits one more origin for the rest of the process.
    static void allow(std::string_view origin);

    // Forgets the set so that the next use builds it again (tests only).
    static void resetForTesting();
};

}  // namespace tavremul
