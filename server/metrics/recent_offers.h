#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace update_server {

/// The releases offered to players over the last hour, to tell an offer made again to a player
/// who was offered the same release before: the sign of an install that failed. In bounded
/// memory: 2^20 entries of 8 bytes (8 MiB), four to a bucket, each a fingerprint of the player
/// and the release with the minute of the offer. An offer is forgotten after the hour, or
/// sooner when its bucket is full of later ones: with more than about a million different
/// offers an hour some repeats are missed, so the count errs low; a repeat is taken for one
/// only where two offers share 40 bits of fingerprint and a bucket, about once in 2^40. Safe
/// to use from many threads at once.
class RecentOffers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto window = std::chrono::hours(1);

  RecentOffers();

  /// Records the offer of the release (its SHA-1) to the player (player_hash) at now: whether
  /// the same player was offered the same release within the window before.
  bool offered_again(std::uint64_t player, std::string_view release_sha1, Clock::time_point now);

 private:
  std::unique_ptr<std::atomic<std::uint64_t>[]> entries_;
};

}  // namespace update_server
