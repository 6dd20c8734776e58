/*
 * Turns the text of the test variable into a map from fixed port to replacement port and looks one
 * port up in it; the variable is read and parsed again at each lookup.
 */
#include "app/shell/ServicePorts.h"

#include <charconv>
#include <cstdlib>

namespace tavremul::app::ServicePorts {

namespace {

// The whole text must be a decimal number from 1 to 65535. Parsing stops at the first other
// character, so the comparison with the end rejects "5050x".
std::optional<std::uint16_t> number(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::map<std::uint16_t, std::uint16_t> parse(std::string_view text) {
    std::map<std::uint16_t, std::uint16_t> ports;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        auto from = number(entry.substr(0, equals));
        auto to = number(entry.substr(equals + 1));
        // A later entry for the same port wins: "5050=41234,5050=41235" moves 5050 to 41235.
        if (from && to) ports[*from] = *to;
    }
    return ports;
}

std::uint16_t port(std::uint16_t productPort) {
    const char* setting = std::getenv(testVariable);
    if (!setting) return productPort;
    const auto ports = parse(setting);
    auto it = ports.find(productPort);
    return it == ports.end() ? productPort : it->second;
}

}  // namespace tavremul::app::ServicePorts
