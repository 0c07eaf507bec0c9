#pragma once

#include <cstdint>
#include <string_view>

namespace update_server {

/// The share of players, 0 to 99, that a client address falls into for one release: the same
/// address always falls into the same share of a release, and each release (its SHA-1 is the
/// key) draws its share from other addresses. An IPv6 address counts by its /64, an IPv4
/// address (mapped into IPv6 or not) whole; text that is no address is taken as it is.
int rollout_bucket(std::string_view client_address, std::string_view release_sha1);

/// A number that stands for the player at a client address, for counting players: the same
/// for every address that counts as that player (an IPv6 address by its /64, an IPv4 address
/// mapped into IPv6 or not), evenly spread over 64 bits.
std::uint64_t player_hash(std::string_view client_address);

}  // namespace update_server
