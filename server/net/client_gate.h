#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "server/net/address_counts.h"
#include "server/net/trusted_proxies.h"

namespace update_server {

/// The per-address cap on connections, for the clients behind trusted proxies. A connection
/// from a trusted proxy carries one client's request after another, so it is not counted for
/// the proxy's address (only against the server's limit) but for the client of its latest
/// request: players behind a proxy are capped each on their own, as if they were connected
/// themselves, counted by address as the server counts its own clients (IPv6 by network).
/// Safe to use from many threads.
class ClientGate {
 public:
  /// limit 0: no limit.
  ClientGate(std::size_t limit, unsigned ipv6_prefix_length, TrustedProxies proxies)
      : proxies_(std::move(proxies)), ipv6_prefix_length_(ipv6_prefix_length), counts_(limit) {}

  const TrustedProxies& proxies() const { return proxies_; }

  /// The connection on this socket, from a trusted proxy, now serves this client; false
  /// when the client has its share of connections already (the connection then counts for
  /// no one).
  [[nodiscard]] bool admit_request(int socket, std::string_view client);
  /// At the end of a connection.
  void leave(int socket);

 private:
  const TrustedProxies proxies_;
  const unsigned ipv6_prefix_length_;
  std::mutex guard_;  // over what follows
  AddressCounts counts_;
  // What each counted connection counts for.
  std::map<int, std::string> counted_;
};

}  // namespace update_server
