#include "server/metrics/recent_offers.h"

namespace update_server {
namespace {

constexpr int entry_bits = 20;
constexpr std::size_t bucket_size = 4;
constexpr std::size_t buckets = (std::size_t{1} << entry_bits) / bucket_size;
// An entry: the fingerprint above, the minute of the offer in the low bits; 0 is no entry.
constexpr int minute_bits = 24;
constexpr std::uint64_t minute_mask = (std::uint64_t{1} << minute_bits) - 1;

/// The player and the release as one number, every bit of either reaching every bit of it.
std::uint64_t key_of(std::uint64_t player, std::string_view release_sha1) {
  std::uint64_t key = player;
  for (const char digit : release_sha1) {
    key ^= static_cast<unsigned char>(digit);
    key *= 0x100000001b3;
  }
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccd;
  key ^= key >> 33;
  return key;
}

}  // namespace

RecentOffers::RecentOffers()
    : entries_(std::make_unique<std::atomic<std::uint64_t>[]>(buckets * bucket_size)) {}

bool RecentOffers::offered_again(std::uint64_t player, std::string_view release_sha1,
                                 Clock::time_point now) {
  const std::uint64_t key = key_of(player, release_sha1);
  // From 1, so that no entry is 0; the minutes wrap after 31 years, and the ages with them.
  const std::uint64_t minute =
      static_cast<std::uint64_t>(now.time_since_epoch() / std::chrono::minutes(1)) % minute_mask +
      1;
  const std::uint64_t fingerprint = key >> minute_bits;
  const std::uint64_t entry = (fingerprint << minute_bits) | minute;
  std::atomic<std::uint64_t>* bucket = &entries_[(key % buckets) * bucket_size];
  // The entry that gives way to this offer: an empty one, else the offer made longest ago.
  std::size_t giving_way = 0;
  std::uint64_t its_age = 0;
  bool empty_found = false;
  for (std::size_t i = 0; i < bucket_size; ++i) {
    const std::uint64_t held = bucket[i].load(std::memory_order_relaxed);
    if (held == 0) {
      if (!empty_found)
        giving_way = i;
      empty_found = true;
      continue;
    }
    const std::uint64_t age = (minute - (held & minute_mask)) & minute_mask;
    if (held >> minute_bits == fingerprint) {
      // Written only when the minute moves on: a player who checks again and again would
      // otherwise have every serving thread write the same line of memory.
      if (held != entry)
        bucket[i].store(entry, std::memory_order_relaxed);
      return age < static_cast<std::uint64_t>(window / std::chrono::minutes(1));
    }
    if (!empty_found && age >= its_age) {
      giving_way = i;
      its_age = age;
    }
  }
  bucket[giving_way].store(entry, std::memory_order_relaxed);
  return false;
}

}  // namespace update_server
