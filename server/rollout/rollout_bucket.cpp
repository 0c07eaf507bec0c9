#include "server/rollout/rollout_bucket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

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

// FNV-1a over the parts, then splitmix64's finalizer so that every bit of the input reaches
// every bit of the hash: an even, stable spread at a fraction of a digest's cost.
class Hash {
 public:
  void mix_in(std::string_view bytes) {
    for (const char byte : bytes) {
      hash_ ^= static_cast<unsigned char>(byte);
      hash_ *= 0x100000001b3;
    }
  }
  std::uint64_t finish() const {
    std::uint64_t hash = hash_;
    hash ^= hash >> 30;
    hash *= 0xbf58476d1ce4e5b9;
    hash ^= hash >> 27;
    hash *= 0x94d049bb133111eb;
    hash ^= hash >> 31;
    return hash;
  }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325;
};

}  // namespace

int rollout_bucket(std::string_view client_address, std::string_view release_sha1) {
  Hash hash;
  hash.mix_in(release_sha1);
  hash.mix_in("\n");
  hash.mix_in(player_key(client_address));
  return static_cast<int>(hash.finish() % 100);
}

std::uint64_t player_hash(std::string_view client_address) {
  Hash hash;
  hash.mix_in("player\n");
  hash.mix_in(player_key(client_address));
  return hash.finish();
}

}  // namespace update_server
