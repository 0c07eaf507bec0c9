#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/short_response.h"
#include "server/net/peer.h"
#include "server/routes/site.h"

namespace update_server {

/// The client a request comes from, as the log and the per-address cap see it.
struct ForwardedClient {
  /// The client's address, for a request from a trusted proxy (the proxy's own where it
  /// names none); empty where the peer is the client.
  std::string forwarded_ip;
  /// Within its address's share of connections.
  bool admitted = true;
};

/// Where the request came from through a trusted proxy (its X-Forwarded-For and X-Real-IP
/// fields, as sent), counted against the client's share; from any other peer, the peer.
/// socket names the request's connection.
ForwardedClient forwarded_client(const Site& site, const Peer& peer, int socket,
                                 std::optional<std::string_view> forwarded_for,
                                 std::optional<std::string_view> real_ip);

/// The answer to a client over its share of connections: 503.
ShortResponse refuse_client(const ForwardedClient& client);

}  // namespace update_server
