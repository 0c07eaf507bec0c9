/*
 * Moves each proxied connection's count to the client of its latest request. admit_request() runs
 * for each request and leave() once at the end, both under one lock, so that counted_ and counts_
 * agree.
 */
#include "server/net/client_gate.h"

#include <netinet/in.h>

#include <cstring>

namespace update_server {
namespace {

/// The name under which the server counts connections from the address.
std::string counted_name(std::string_view client, unsigned ipv6_prefix_length) {
  const auto address = IpAddress::parse(client);
  // Text that is no address is counted under itself.
  if (!address)
    return std::string(client);
  sockaddr_storage storage{};
  auto& ipv6 = reinterpret_cast<sockaddr_in6&>(storage);
  ipv6.sin6_family = AF_INET6;
  std::memcpy(&ipv6.sin6_addr, address->bytes.data(), 16);
  return counted_address(storage, ipv6_prefix_length);
}

}  // namespace

bool ClientGate::admit_request(int socket, std::string_view client) {
  std::string name = counted_name(client, ipv6_prefix_length_);
  const std::lock_guard lock(guard_);
  const auto found = counted_.find(socket);
  if (found != counted_.end()) {
    if (found->second == name)
      return true;
    // The old share is given back first, so a connection never holds two.
    counts_.remove(found->second);
    counted_.erase(found);
  }
  if (counts_.add(name, 0) != Admission::Admitted)
    return false;
  counted_.emplace(socket, std::move(name));
  return true;
}

// Must run before the socket's number is reused, or the next connection would inherit this one's
// client. A socket that counts for no one is ignored.
void ClientGate::leave(int socket) {
  const std::lock_guard lock(guard_);
  const auto found = counted_.find(socket);
  if (found == counted_.end())
    return;
  counts_.remove(found->second);
  counted_.erase(found);
}

}  // namespace update_server
