#pragma once

#include <chrono>
#include <cstddef>

#include "server/http/request_framing.h"

namespace update_server {

/// What one client connection may take of the server.
struct ConnectionLimits {
  /// For a whole request to arrive, head and body, from its first byte (for the first
  /// request of a connection: from the connection's start, the TLS handshake included).
  std::chrono::milliseconds request_time{std::chrono::seconds(10)};
  /// Between two requests on one connection.
  std::chrono::milliseconds idle_time{std::chrono::seconds(5)};
  /// For each wait on a client to take more of an answer.
  std::chrono::milliseconds write_time{std::chrono::seconds(15)};
  /// The sizes of one request on the wire.
  FramingLimits framing;
  std::size_t requests_per_connection = 1000;
  /// Connections open at once from one client address; more are closed as they come. A
  /// bootstrap holds one at a time (the check, then the download), so this is as many players
  /// behind one address, at the same moment. 0: no limit.
  std::size_t connections_per_address = 128;
  /// IPv6 clients are counted by network, this many leading bits of their address: one
  /// subscriber holds a /64 and may use any address in it (address_counts.h).
  unsigned ipv6_prefix_length = 64;
  /// Connections open at once in all. Beyond it, a new connection takes the place of an idle
  /// one, or is closed as it comes where none is idle. 0: no limit.
  std::size_t max_connections = 0;
};

}  // namespace update_server
