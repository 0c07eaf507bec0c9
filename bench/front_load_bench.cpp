// Launch day through the example nginx front (tests/support/front_load.h): two update servers
// on one release folder, players checking and downloading without a pause, a release
// published and then one server killed under the load. Prints the checks and the bytes per
// second through the front and the share of release bytes that nginx's cache sent.
// Usage: front_load_bench [PLAYERS [SECONDS]] (64, 6)
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/front_load.h"

int main(int argc, char** argv) {
  test_support::FrontLoad load;
  load.players = argc > 1 ? std::atoi(argv[1]) : 64;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 6;
  if (load.players < 1 || seconds < 2) {
    std::fprintf(stderr, "usage: front_load_bench [PLAYERS [SECONDS]]\n");
    return 2;
  }
  load.pause = std::chrono::milliseconds(0);
  load.release_size = 8 << 20;
  load.length = std::chrono::seconds(seconds);
  load.publish_at = load.length / 3;
  load.kill_at = load.length * 2 / 3;
  try {
    const test_support::FrontTally tally = test_support::run_front_load(load);
    const double elapsed = tally.elapsed.count();
    std::printf(
        "%d players, %d s, 8 MiB releases, one published at %d s, a server killed at %d s\n",
        load.players, seconds, seconds / 3, seconds * 2 / 3);
    std::printf("checks/s        %10.0f   (%llu, %llu failed)\n",
                static_cast<double>(tally.checks) / elapsed,
                static_cast<unsigned long long>(tally.checks),
                static_cast<unsigned long long>(tally.failed_checks));
    std::printf(
        "MiB/s           %10.1f   (%llu downloads, %llu patches, %llu failed, %llu "
        "mismatched, %llu patch 404s)\n",
        static_cast<double>(tally.bytes) / elapsed / (1 << 20),
        static_cast<unsigned long long>(tally.downloads),
        static_cast<unsigned long long>(tally.patches),
        static_cast<unsigned long long>(tally.failed_downloads),
        static_cast<unsigned long long>(tally.mismatched),
        static_cast<unsigned long long>(tally.patch_404s));
    // The first fetch of each release fills the cache: it counts as the warm-up.
    const std::uint64_t after_warm_up = tally.release_bytes - tally.filling_release_bytes;
    std::printf("cache hit ratio %10.4f   (of release bytes after each release's first fetch)\n",
                after_warm_up == 0 ? 0.0
                                   : static_cast<double>(tally.cached_release_bytes) /
                                         static_cast<double>(after_warm_up));
    if (!tally.first_failure.empty())
      std::printf("first failure: %s\n", tally.first_failure.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "front_load_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
