/*
 * Decides which address counts as the client of a request that may have come through proxies.
 * Addresses are brought to one 16-byte form, IPv4 included, so a single prefix comparison serves
 * both families. add fills the list of networks, and client_of first tests the peer against it,
 * then walks the forwarded addresses back from the nearest hop. With no networks added, the answer
 * is the peer itself.
 */
#include "server/net/trusted_proxies.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/ascii.h"

namespace update_server {
namespace {

// An IPv4 address takes the last 4 of the 16 bytes, after ::ffff:, and 96 more prefix bits.
constexpr int mapped_prefix_bits = 96;

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; an address is never longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
    return std::nullopt;
  char terminated[INET6_ADDRSTRLEN] = {};
  std::memcpy(terminated, text.data(), text.size());
  IpAddress address;
  in_addr v4{};
  if (::inet_pton(AF_INET, terminated, &v4) == 1) {
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    address.ipv4 = true;
    return address;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, terminated, &v6) != 1)
    return std::nullopt;
  std::memcpy(address.bytes.data(), &v6, 16);
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  address.ipv4 = std::memcmp(address.bytes.data(), mapped, 12) == 0;
  return address;
}

std::string IpAddress::text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (ipv4)
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  else
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::expected<void, std::string> TrustedProxies::add(std::string_view network) {
  const auto refused = [network](const char* why) {
    return std::unexpected("--trusted-proxy needs ADDRESS or ADDRESS/BITS, not \"" +
                           std::string(network) + "\": " + why);
  };
  const auto slash = network.find('/');
  const auto address = IpAddress::parse(network.substr(0, slash));
  if (!address)
    return refused("no IPv4 or IPv6 address");
  int bits = address->ipv4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view text = network.substr(slash + 1);
    int given = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), given);
    // The end check refuses trailing text such as "8x", and an empty text after the slash fails in
    // from_chars.
    if (error != std::errc() || end != text.data() + text.size() || given < 0 || given > bits)
      return refused(address->ipv4 ? "BITS is from 0 to 32" : "BITS is from 0 to 128");
    bits = given;
  }
  networks_.push_back({*address, address->ipv4 ? mapped_prefix_bits + bits : bits});
  return {};
}

bool TrustedProxies::contains(const IpAddress& address) const {
  for (const auto& network : networks_) {
    const int whole = network.bits / 8;
    const int rest = network.bits % 8;
    if (std::memcmp(address.bytes.data(), network.address.bytes.data(),
                    static_cast<std::size_t>(whole)) != 0)
      continue;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    // The test of rest must come first: with 128 bits whole is 16, one past the last byte.
    if (rest == 0 || ((address.bytes[static_cast<std::size_t>(whole)] ^
                       network.address.bytes[static_cast<std::size_t>(whole)]) &
                      mask) == 0)
      return true;
  }
  return false;
}

bool TrustedProxies::contains(std::string_view peer_ip) const {
  const auto address = IpAddress::parse(peer_ip);
  return address && contains(*address);
}

std::string TrustedProxies::client_of(std::string_view peer_ip,
                                      std::optional<std::string_view> forwarded_for,
                                      std::optional<std::string_view> real_ip) const {
  if (networks_.empty() || !contains(peer_ip))
    return std::string(peer_ip);
  if (forwarded_for) {
    std::string_view rest = *forwarded_for;
    std::optional<IpAddress> leftmost;
    // From the right: each hop appended the address it took the request from.
    while (!rest.empty()) {
      const auto comma = rest.rfind(',');
      const std::string_view hop =
          shared::ascii::trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
      if (hop.empty())
        continue;
      const auto address = IpAddress::parse(hop);
      if (!address)
        return std::string(peer_ip);
      if (!contains(*address))
        return address->text();
      leftmost = address;
    }
    if (leftmost)
      return leftmost->text();
  }
  // Also reached when the forwarded field held nothing but blanks and commas.
  if (real_ip) {
    if (const auto address = IpAddress::parse(shared::ascii::trim(*real_ip)))
      return address->text();
  }
  return std::string(peer_ip);
}

}  // namespace update_server
