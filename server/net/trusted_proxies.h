#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_server {

/// An IP address as 16 bytes: an IPv4 address, or an IPv4-mapped IPv6 one, as ::ffff:a.b.c.d,
/// so that both spellings of one client are one address.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool ipv4 = false;

  /// The address in text ("203.0.113.7", "2001:db8::1"), or nothing for any other text.
  static std::optional<IpAddress> parse(std::string_view text);
  /// Its usual text: IPv4 dotted, IPv6 as inet_ntop writes it.
  std::string text() const;
};

/// The peers whose word the server takes for the client a request comes from: load balancers
/// and caches in front of it, each given as ADDRESS[/BITS].
class TrustedProxies {
 public:
  /// Adds "ADDRESS" or "ADDRESS/BITS"; the error says what is wrong with the text.
  [[nodiscard]] std::expected<void, std::string> add(std::string_view network);

  bool empty() const { return networks_.empty(); }
  bool contains(std::string_view peer_ip) const;

  /// The client a request from peer_ip comes from. Only a trusted proxy's request names
  /// another: the rightmost address of X-Forwarded-For (forwarded_for, every field line joined
  /// by commas) that is no trusted proxy, or the leftmost where all are; without that field,
  /// X-Real-IP. An address that does not parse is no client's: the peer is taken then.
  std::string client_of(std::string_view peer_ip, std::optional<std::string_view> forwarded_for,
                        std::optional<std::string_view> real_ip) const;

 private:
  struct Network {
    IpAddress address;
    int bits = 128;  // of the 16 bytes
  };
  bool contains(const IpAddress& address) const;

  std::vector<Network> networks_;
};

}  // namespace update_server
