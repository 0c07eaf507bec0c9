#include "server/routes/forwarded_client.h"

#include "server/net/client_gate.h"

namespace update_server {

ForwardedClient forwarded_client(const Site& site, const Peer& peer, int socket,
                                 std::optional<std::string_view> forwarded_for,
                                 std::optional<std::string_view> real_ip) {
  if (!site.clients || site.clients->proxies().empty() ||
      !site.clients->proxies().contains(peer.remote_ip))
    return {};
  ForwardedClient forwarded;
  forwarded.forwarded_ip =
      site.clients->proxies().client_of(peer.remote_ip, forwarded_for, real_ip);
  forwarded.admitted = site.clients->admit_request(socket, forwarded.forwarded_ip);
  return forwarded;
}

ShortResponse refuse_client(const ForwardedClient& client) {
  return ShortResponse::refusal(503, "too many connections from " + client.forwarded_ip);
}

}  // namespace update_server
