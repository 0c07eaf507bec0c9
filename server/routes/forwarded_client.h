#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/short_response.h"
#include "server/routes/request_stream.h"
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

/// The socket of the request that this thread answers through httplib, whose handlers do not
/// see it: set by the router for each request.
int& routed_socket();

/// 503 for a client over its share of connections, counted as such.
ShortResponse refuse_client(const Site& site, const ForwardedClient& client);

}  // namespace update_server
