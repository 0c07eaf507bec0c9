#include "rollout_bucket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/sha1.h"

namespace update_server {
namespace {

// A home network gets one /64 and its devices pick new addresses in it at will (privacy
// addresses), so the /64 is what stays one player's.
constexpr std::size_t ipv6_network_bytes = 8;

// The bytes that stand for one player: the IPv4 address, the /64 of an IPv6 one, else the text.
std::string player_key(std::string_view client_address) {
  const std::string text(client_address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return {reinterpret_cast<const char*>(&v4), sizeof v4};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v6);
    static constexpr std::array<unsigned char, 12> mapped_prefix = {0, 0, 0, 0, 0,    0,
                                                                    0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), bytes))
      return {reinterpret_cast<const char*>(bytes + 12), 4};
    return std::string(1, '6') +
           std::string(reinterpret_cast<const char*>(bytes), ipv6_network_bytes);
  }
  return "?" + text;
}

}  // namespace

int rollout_bucket(std::string_view client_address, std::string_view release_sha1) {
  shared::Sha1Digest digest;
  digest.update(std::as_bytes(std::span(release_sha1)));
  digest.update(std::as_bytes(std::span(std::string_view("\n"))));
  const std::string key = player_key(client_address);
  digest.update(std::as_bytes(std::span(key)));
  const std::string hex = std::move(digest).finish();
  // 48 bits of the digest: spread evenly over 100 buckets to well under a part in 1e12.
  const std::uint64_t value = std::stoull(hex.substr(0, 12), nullptr, 16);
  return static_cast<int>(value % 100);
}

}  // namespace update_server
