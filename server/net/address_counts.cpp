/*
 * Names the address or network a connection counts for, and keeps the number of open connections
 * under each name. Callers pass the same name to add() and later to remove(); total_ stays the sum
 * of the single counts.
 */
#include "server/net/address_counts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace update_server {

std::string counted_address(const sockaddr_storage& address, unsigned prefix_length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
  }
  // Other address families all get the empty name.
  if (address.ss_family != AF_INET6)
    return {};
  in6_addr network = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  // The IPv4 address is the last 4 of the 16 bytes, and gets the same name as over a plain IPv4
  // socket.
  if (IN6_IS_ADDR_V4MAPPED(&network)) {
    ::inet_ntop(AF_INET, network.s6_addr + 12, text, INET_ADDRSTRLEN);
    return text;
  }
  prefix_length = std::min(prefix_length, 128u);
  const unsigned whole = prefix_length / 8;
  if (whole < 16) {
    // Clears the bits after the prefix. For /60, whole is 7 and the mask 0xf0 keeps half of byte
    // 7; for /64, the mask is 0 and clears byte 8. A /128 has nothing to clear.
    network.s6_addr[whole] &= static_cast<unsigned char>(0xff00 >> (prefix_length % 8));
    std::memset(network.s6_addr + whole + 1, 0, 16 - whole - 1);
  }
  ::inet_ntop(AF_INET6, &network, text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix_length);
}

Admission AddressCounts::add(std::string_view address, std::size_t ceiling) {
  auto it = counts_.find(address);
  // An address over its share is refused before the server's room is looked at: making room
  // for it would close another's connection.
  if (it != counts_.end() && per_address_ != 0 && it->second >= per_address_)
    return Admission::AddressFull;
  if (ceiling != 0 && total_ >= ceiling)
    return Admission::ServerFull;
  // Inserted only after both checks, so a refused address leaves no entry behind.
  if (it == counts_.end())
    it = counts_.emplace(std::string(address), 0).first;
  ++it->second;
  ++total_;
  return Admission::Admitted;
}

void AddressCounts::remove(std::string_view address) {
  const auto it = counts_.find(address);
  // An unknown address must not lower total_, which is unsigned and could wrap.
  if (it == counts_.end())
    return;
  --total_;
  if (--it->second == 0)
    counts_.erase(it);
}

}  // namespace update_server
