/*
 * Splits an address into its parts as plain text and answers questions about hosts and schemes by
 * string comparison, without any name lookup. parse() takes the scheme and authority off the
 * front, then the fragment and query off the back, so what remains is the path; it gives up at the
 * first part that breaks the character rules. The authority goes through readHostAndPort(), which
 * writes host and port straight into the result. isLoopback() works on a bare host string and does
 * not need parse() first. Nothing here keeps state between calls.
 */
#include "desk/model/DeskURL.h"

#include <arpa/inet.h>

#include <array>

#include "desk/model/DeskText.h"

namespace tavremul::DeskURL {

namespace {

// Compares ranges directly, so the locale has no say and a byte outside ASCII is not a letter.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool deskURLIsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return deskURLIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || deskURLIsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether every character of `part` is unreserved, a sub-delimiter, one of `extra`, or a
// complete percent-escape.
bool allowed(std::string_view part, std::string_view extra) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // Two more characters must follow the percent sign: in "%4" i + 2 is 2, equal to the
            // size, so it is refused before part[i + 2] is read.
            if (i + 2 >= part.size() || !isHexDigit(part[i + 1]) || !isHexDigit(part[i + 2]))
                return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Strips whole runs of brackets, paired or not, so "[::1]" and "::1]" both become "::1".
std::string_view withoutBrackets(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return host;
}

// Four dotted decimal parts of one to three digits, each up to 255, the first "127".
bool isLoopbackIPv4(std::string_view host) {
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    while (true) {
        const std::size_t dot = host.find('.');
        // A fifth part is refused before it is stored, which keeps the index inside the array:
        // "127.0.0.1.1" fails here.
        if (count == parts.size()) return false;
        parts[count++] = host.substr(0, dot);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    if (count != parts.size() || parts[0] != "127") return false;
    for (std::string_view part : parts) {
        // At most three digits keep value at 999 or less, so the int cannot overflow before the
        // 255 check.
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (!deskURLIsDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
    }
    return true;
}

bool isLoopbackLiteral(std::string_view lowered) {
    return lowered == "::1" || lowered == "0:0:0:0:0:0:0:1" || isLoopbackIPv4(lowered);
}

// Host and port of an authority (after any user part). False when either is malformed.
bool readHostAndPort(std::string_view hostPort, Components& out) {
    std::string_view portText;
    bool hasPort = false;
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        const std::string literal(hostPort.substr(1, close - 1));
        // Checked before the C parser sees it, which would stop at a NUL byte.
        for (char c : literal)
            if (!isHexDigit(c) && c != ':' && c != '.') return false;
        in6_addr address{};
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
        out.host = std::string(hostPort.substr(0, close + 1));
        const std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // Without brackets the first colon ends the host, so a bare "::1" gives an empty host and
        // the port text ":1", which the digit check refuses.
        const std::size_t colon = hostPort.find(':');
        const std::string_view host = hostPort.substr(0, colon);
        if (!allowed(host, "")) return false;
        out.host = std::string(host);
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
            hasPort = true;
        }
    }
    if (!hasPort || portText.empty()) return true;
    unsigned value = 0;
    for (char c : portText) {
        if (!deskURLIsDigit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never passes 655359 and cannot wrap, however long the
        // port text is.
        if (value > 65535) return false;
    }
    out.port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

std::optional<Components> parse(std::string_view text) {
    Components out;
    std::string_view rest = text;

    // A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":" before
    // any "/", "?" or "#". A ":" there after anything else makes no valid reference.
    const std::size_t stop = rest.find_first_of(":/?#");
    if (stop != std::string_view::npos && rest[stop] == ':') {
        const std::string_view scheme = rest.substr(0, stop);
        if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
        for (char c : scheme)
            if (!isAlpha(c) && !deskURLIsDigit(c) && c != '+' && c != '-' && c != '.')
                return std::nullopt;
        out.scheme = std::string(scheme);
        rest.remove_prefix(stop + 1);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // Splits at the first "@"; a second one would land in the host part, where it is not
        // allowed.
        const std::size_t at = authority.find('@');
        if (at != std::string_view::npos) {
            const std::string_view user = authority.substr(0, at);
            if (!allowed(user, ":")) return std::nullopt;
            out.userInfo = std::string(user);
            authority.remove_prefix(at + 1);
        }
        if (!readHostAndPort(authority, out)) return std::nullopt;
    }

    // The fragment goes first because a "?" after "#" belongs to it: "/a#b?c" has the fragment
    // "b?c" and no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!allowed(fragment, ":@/?")) return std::nullopt;
        out.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!allowed(query, ":@/?")) return std::nullopt;
        out.query = std::string(query);
        rest = rest.substr(0, question);
    }
    if (!allowed(rest, ":@/")) return std::nullopt;
    out.path = std::string(rest);
    return out;
}

bool isLoopback(std::string_view host) {
    const std::string lowered = DeskText::asciiLower(withoutBrackets(host));
    return lowered == "localhost" || isLoopbackLiteral(lowered);
}

std::optional<int> defaultPort(std::string_view scheme) {
    const std::string lowered = DeskText::asciiLower(scheme);
    if (lowered == "https" || lowered == "wss") return 443;
    if (lowered == "http" || lowered == "ws") return 80;
    return std::nullopt;
}

std::string escape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c)) {
            out += c;
        } else {
            // Through unsigned char, so a byte of 0x80 or more gives an index from 8 to 15 instead
            // of a negative one: 0xC5 becomes "%C5".
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace tavremul::DeskURL
