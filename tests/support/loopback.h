#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace test_support {

/// 127.0.0.1 at port.
sockaddr_in loopback_address(std::uint16_t port);

/// A loopback port that was free a moment ago: nothing listens on it, until some program
/// binds it. Throws when there is none.
std::uint16_t free_loopback_port();

/// Whether a TCP connection to the loopback port is accepted.
bool accepts_connections(std::uint16_t port);

}  // namespace test_support
