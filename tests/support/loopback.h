#pragma once

#include <netinet/in.h>

#include <cstdint>

/// Sockets on 127.0.0.1 for the test servers, kept out of the processes that tests start.
namespace test_support {

sockaddr_in loopback_address(std::uint16_t port);

/// The descriptor, closed in started children (portable, unlike accept4); -1 stays -1.
int close_on_exec(int fd);

struct Listener {
  int fd;
  std::uint16_t port;
};

/// A socket listening on port of 127.0.0.1 (0: a free one). Throws when it cannot.
Listener listen_on_loopback(std::uint16_t port);

/// A port of 127.0.0.1 that was free a moment ago: nothing listens on it until a program (a
/// proxy or file server started by a test) binds it, or another takes it first.
std::uint16_t free_loopback_port();

/// Whether a TCP connection to the port of 127.0.0.1 is accepted.
bool accepts_connections(std::uint16_t port);

}  // namespace test_support
