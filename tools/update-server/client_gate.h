#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "address_counts.h"
#include "trusted_proxies.h"

namespace update_server {

/// The per-address cap on connections, by the client each connection serves. A connection
/// from a client counts for its address from its start. A connection from a trusted proxy
/// carries one client's request after another: it counts for no one at its start, and for
/// the client of its latest request from then on, so that players behind one proxy are capped
/// each on their own, as if they were connected themselves. Safe to use from many threads.
class ClientGate {
 public:
  /// limit 0: no limit.
  ClientGate(std::size_t limit, TrustedProxies proxies)
      : proxies_(std::move(proxies)), counts_(limit) {}

  const TrustedProxies& proxies() const { return proxies_; }

  /// At a connection's start: whether it may go on. connection: its socket, which names it
  /// until leave.
  [[nodiscard]] bool admit_connection(int connection, std::string_view peer_ip);
  /// A trusted proxy's connection now serves this client; false when the client has its
  /// share of connections already (the connection then counts for no one).
  [[nodiscard]] bool admit_request(int connection, std::string_view client);
  /// At the connection's end.
  void leave(int connection);

 private:
  const TrustedProxies proxies_;
  std::mutex guard_;  // over what follows
  AddressCounts counts_;
  // The address each counted connection counts for.
  std::map<int, std::string> counted_;
};

}  // namespace update_server
