/*
 * Keeps two records in step under one lock, a tally per address and the address each connection
 * was counted for, so that leave takes back what was added.
 */
#include "client_gate.h"

namespace update_server {

bool ClientGate::admit_connection(int connection, std::string_view peer_ip) {
  if (proxies_.contains(peer_ip))
    return true;
  const std::lock_guard lock(guard_);
  if (!counts_.add(peer_ip))
    return false;
  counted_.insert_or_assign(connection, std::string(peer_ip));
  return true;
}

bool ClientGate::admit_request(int connection, std::string_view client) {
  const std::lock_guard lock(guard_);
  const auto found = counted_.find(connection);
  if (found != counted_.end()) {
    if (found->second == client)
      return true;
    // The old client's place is given up before the new one is asked for: after a refusal below,
    // leave finds no entry and does nothing.
    counts_.remove(found->second);
    counted_.erase(found);
  }
  if (!counts_.add(client))
    return false;
  counted_.emplace(connection, std::string(client));
  return true;
}

void ClientGate::leave(int connection) {
  const std::lock_guard lock(guard_);
  const auto found = counted_.find(connection);
  if (found == counted_.end())
    return;
  counts_.remove(found->second);
  counted_.erase(found);
}

}  // namespace update_server
