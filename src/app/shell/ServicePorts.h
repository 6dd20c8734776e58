#pragma once

// The loopback ports of the local services. The product listens on its fixed ports; a test that
// starts the real program moves them with the test-only environment variable
// "TAVREMUL_TEST_PORTS" ("5050=41234,5051=41235"), so that it never collides with a running
// copy or with another test.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavremul::app::ServicePorts {

inline constexpr const char* testVariable = "TAVREMUL_TEST_PORTS";

// The entries "product=port" separated by "," of a setting; malformed entries are skipped.
std::map<std::uint16_t, std::uint16_t> parse(std::string_view text);

// The port to listen on in place of `productPort`: moved by the test setting, else itself.
std::uint16_t port(std::uint16_t productPort);

}  // namespace tavremul::app::ServicePorts
