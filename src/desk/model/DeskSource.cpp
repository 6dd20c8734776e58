/*
 * Maps each desk source to its text key and its number and back, and decides which addresses a
 * source may use. The two validity checks share one rule and differ only in the pair of schemes
 * they pass to it. The web origin is built separately from the parsed web root and does not apply
 * that rule itself, so callers who need an acceptable origin must validate the root first.
 */
#include "desk/model/DeskSource.h"

#include "desk/model/DeskText.h"
#include "desk/model/DeskURL.h"

namespace tavremul {

namespace {

using DeskText::asciiLower;

// The shared rule: a parsed address with a scheme and a non-empty host, the secure scheme
// anywhere and the plain one only on a loopback host.
bool isAcceptable(const std::optional<std::string>& address, std::string_view secure,
                  std::string_view plain) {
    if (!address) return false;
    const auto parts = DeskURL::parse(*address);
    if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return false;
    // Lower-cased first, so "HTTPS" matches; the schemes passed in must therefore be lower case.
    const std::string scheme = asciiLower(*parts->scheme);
    if (scheme == secure) return true;
    if (scheme == plain) return DeskURL::isLoopback(*parts->host);
    return false;
}

}  // namespace

std::string_view deskSourceKey(DeskSource source) {
    return source == DeskSource::marovelt ? "marovelt" : "tavremul";
}

std::optional<DeskSource> deskSourceFromKey(std::string_view key) {
    // Searches through deskSourceKey instead of a second table, so the spellings live in one place
    // and both directions agree.
    for (DeskSource source : allDeskSources)
        if (deskSourceKey(source) == key) return source;
    return std::nullopt;
}

nlohmann::ordered_json deskSourceToJSON(DeskSource source) {
    return static_cast<int>(source);
}

std::optional<DeskSource> deskSourceFromJSON(const nlohmann::json& value) {
    // Refuses 1.0 and true, which are not integers to the library, before the comparisons below
    // see them.
    if (!value.is_number_integer()) return std::nullopt;
    if (value == 0) return DeskSource::tavremul;
    if (value == 1) return DeskSource::marovelt;
    return std::nullopt;
}

bool DeskSourceConfig::isValid(const std::optional<std::string>& address) {
    return isAcceptable(address, "https", "http");
}

bool DeskSourceConfig::isValidWebSocket(const std::optional<std::string>& address) {
    return isAcceptable(address, "wss", "ws");
}

std::optional<std::string> DeskSourceConfig::webOrigin() const {
    if (!webRoot) return std::nullopt;
    const auto parts = DeskURL::parse(*webRoot);
    if (!parts || !parts->scheme || parts->scheme->empty() || !parts->host || parts->host->empty())
        return std::nullopt;
    const std::string scheme = asciiLower(*parts->scheme);
    std::string origin = scheme + "://" + asciiLower(*parts->host);
    if (parts->port && DeskURL::defaultPort(scheme) != static_cast<int>(*parts->port))
        origin += ":" + std::to_string(*parts->port);
    return origin;
}

}  // namespace tavremul
