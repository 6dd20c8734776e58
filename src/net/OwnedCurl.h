#pragma once

// libcurl's handles as owning pointers (the scheme is foundation/Owned.h's). Every use of
// libcurl in the engine and the application takes its handles from here.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "foundation/Owned.h"

namespace tavremul {

template <>
inline constexpr auto freeOf<CURLU> = &curl_url_cleanup;
template <>
inline constexpr auto freeOf<curl_slist> = &curl_slist_free_all;

// An easy handle. CURL is `void` to C++, so it has a name of its own rather than Owned<CURL>.
using CurlEasy = Owned<CURL, curl_easy_cleanup>;

// A string libcurl allocated for the caller.
using CurlText = Owned<char, curl_free>;

// A part of a parsed URL as libcurl reads it; nullopt when the URL has no such part.
inline std::optional<std::string> curlUrlPart(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    const CURLUcode code = curl_url_get(url, part, &raw, 0);
    const CurlText text(raw);
    if (code != CURLUE_OK || !text) return std::nullopt;
    return std::string(text.get());
}

}  // namespace tavremul
