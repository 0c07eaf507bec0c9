#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace test_support {

/// Players behind the example nginx front, as a vendor runs it on launch day: two update
/// servers on one release folder, nginx's cache, load balancing and forwarded addresses, all
/// started here in a temporary folder. Each player checks and downloads as the bootstrap
/// does (the patch where one is offered, else the whole release, each checked against the
/// SHA-1 it should have), while a second release is published and then one server is killed.
struct FrontLoad {
  int players = 16;                           // threads, each one player after another
  std::size_t release_size = 128 << 10;       // bytes of each release
  std::chrono::milliseconds pause{100};       // between an answer and its download
  std::chrono::milliseconds publish_at{800};  // of the second release, from the start
  std::chrono::milliseconds kill_at{1800};    // of one update server
  std::chrono::milliseconds length{3000};
};

/// What the players met, from the end of the warm-up on (the first release in nginx's cache).
struct FrontTally {
  std::uint64_t checks = 0;
  std::uint64_t failed_checks = 0;  // no answer, or not 200
  std::uint64_t downloads = 0;
  std::uint64_t failed_downloads = 0;  // no answer, not 200, or cut short
  std::uint64_t mismatched = 0;        // bytes other than the release's
  std::uint64_t patch_404s = 0;
  std::uint64_t patches = 0;               // applied and checked
  std::uint64_t second_release = 0;        // whole downloads of the release published meanwhile
  std::uint64_t release_bytes = 0;         // of whole releases
  std::uint64_t cached_release_bytes = 0;  // of those, sent from nginx's cache (a HIT)
  /// Of those, the first fetch of each release that was no HIT: the one that fills the cache.
  std::uint64_t filling_release_bytes = 0;
  std::uint64_t bytes = 0;  // every download's
  std::chrono::duration<double> elapsed{};
  std::string first_failure;  // what the first failure was, for the test's message
};

/// Runs it; throws when a part cannot be started.
FrontTally run_front_load(const FrontLoad& load);

}  // namespace test_support
