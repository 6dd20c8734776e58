#pragma once

// The address rules the whole desk client shares: a strict reading of absolute addresses into
// their parts, the loopback test that decides where plain http may go, the default port of a
// scheme and the percent-escaping of path segments and query values. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavremul::DeskURL {

// The parts of an address as written (nothing decoded, nothing lower-cased).
struct Components {
    std::optional<std::string> scheme;    // without the ":"
    std::optional<std::string> userInfo;  // before "@"
    std::optional<std::string> host;      // an IPv6 literal keeps its brackets: "[::1]"
    std::optional<std::uint16_t> port;    // absent when the address names none (also "host:")
    std::string path;
    std::optional<std::string> query;     // after "?"
    std::optional<std::string> fragment;  // after "#"
};

// Reads an address by the generic syntax of RFC 3986 (an absolute address or a relative
// reference). Absent when a character is not allowed where it stands (spaces, controls and
// non-ASCII bytes included), a percent sign is not followed by two hex digits, a bracketed host
// is not an IPv6 address, or the port is not a decimal number up to 65535.
std::optional<Components> parse(std::string_view text);

// Whether a host names this machine: "localhost", "::1" or "0:0:0:0:0:0:0:1" (letter case and
// surrounding brackets ignored), or a dotted IPv4 literal of exactly four decimal parts of one to
// three digits, each up to 255, the first of them "127". Anything that would go to a name
// resolver first ("127.0..0.1", "127.1", "localhost.example", "+127.0.0.1") is not loopback.
bool isLoopback(std::string_view host);

// 443 for "https" and "wss", 80 for "http" and "ws" (letter case ignored); absent otherwise.
std::optional<int> defaultPort(std::string_view scheme);

// Percent-encodes every byte of the UTF-8 text except ASCII letters, digits and "-._~", as "%"
// and two upper-case hex digits: for path segments and query values.
std::string escape(std::string_view text);

}  // namespace tavremul::DeskURL
