#pragma once

// Which web pages may call the local services: six built-in origins of our own and our sibling
// sites, those named in "TAVREMUL_ALLOWED_ORIGINS", and those the desk manager adds at run time.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavremul {

class OriginAllowlist {
public:
    // The built-in origins, each "https://" and a host, no port, no path, in this order: the
    // web application and the administration site of the sibling desk site Marovelt, the site
    // of the sibling product kevran with and without "www.", and the web application and the
    // administration site of our own web service. The host names are settings of the build.
    static constexpr std::array<std::string_view, 6> defaults = {
        "https://app.marovelt.com.tr", "https://yonetim.marovelt.com.tr",
        "https://www.kevran.com.tr",   "https://kevran.com.tr",
        "https://app.tavremul.com.tr", "https://yonetim.tavremul.com.tr",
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
