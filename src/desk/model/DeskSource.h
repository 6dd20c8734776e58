#pragma once

// The two desk sources and the addresses of each: which web e-signature services the desk client
// serves, and which of their addresses are acceptable.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavremul {

// The sources in their fixed order; the raw values are also their coded form in JSON.
enum class DeskSource : int {
    tavremul = 0,  // the product's own desk site
    marovelt = 1,  // the second desk site
};

// Every source in order; loops over sources follow it.
inline constexpr std::array<DeskSource, 2> allDeskSources{DeskSource::tavremul,
                                                          DeskSource::marovelt};

// "tavremul" or "marovelt": the name of the source in the sources file, in the environment
// variables (upper-cased), in its refresh-token vault item and in per-source records.
std::string_view deskSourceKey(DeskSource source);

// The source of a key as deskSourceKey writes it (exact match); absent otherwise.
std::optional<DeskSource> deskSourceFromKey(std::string_view key);

// The coded form: the raw value 0 or 1; reading any other JSON value gives nothing.
nlohmann::ordered_json deskSourceToJSON(DeskSource source);
std::optional<DeskSource> deskSourceFromJSON(const nlohmann::json& value);

// The addresses of one source. After DeskSources::load the three roots carry no trailing "/" and
// every present address passes its rule; an address that failed is absent.
struct DeskSourceConfig {
    DeskSource source = DeskSource::tavremul;
    std::optional<std::string> apiRoot;   // REST API base; operations append their paths
    std::optional<std::string> authRoot;  // sign-in API base (card sign-in)
    std::optional<std::string> webRoot;   // desk web site; approval and site links share its origin
    std::optional<std::string> wsURL;     // event stream

    // The rule of the three roots: an address with a scheme and a non-empty host; "https"
    // anywhere, "http" only on a loopback host (DeskURL::isLoopback), nothing else.
    static bool isValid(const std::optional<std::string>& address);
    // The rule of the event stream: the same with "wss" anywhere and "ws" only on loopback.
    static bool isValidWebSocket(const std::optional<std::string>& address);

    // Scheme "://" host (both lower-cased; an IPv6 host keeps its brackets) and ":" port when the
    // web root names a port other than its scheme's default. Absent when the web root is missing,
    // does not parse, or lacks a scheme or host.
    std::optional<std::string> webOrigin() const;

    bool operator==(const DeskSourceConfig&) const = default;
};

}  // namespace tavremul
