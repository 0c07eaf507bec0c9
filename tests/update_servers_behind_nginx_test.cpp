// Launch day behind the example nginx front: two update servers on one release folder, nginx's
// cache, load balancing and forwarded addresses, and players checking and downloading as the
// bootstrap does, 100 ms between each answer and its download, while a release is published
// and one server is killed.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/front_load.h"

namespace {

TEST(UpdateServersBehindNginxTest, PlayersGetEveryReleaseWhileOneIsPublishedAndAServerDies) {
  const test_support::FrontLoad load;
  const test_support::FrontTally tally = test_support::run_front_load(load);
  SCOPED_TRACE("the first failure: " + tally.first_failure);
  std::printf(
      "%llu checks, %llu downloads (%llu patches, %llu of the new release whole), %llu "
      "of %llu release bytes from nginx's cache\n",
      static_cast<unsigned long long>(tally.checks),
      static_cast<unsigned long long>(tally.downloads),
      static_cast<unsigned long long>(tally.patches),
      static_cast<unsigned long long>(tally.second_release),
      static_cast<unsigned long long>(tally.cached_release_bytes),
      static_cast<unsigned long long>(tally.release_bytes));
  // Enough happened: every player checked many times, some got the new release whole and
  // some as a patch.
  EXPECT_GE(tally.checks, 100u);
  EXPECT_GE(tally.second_release, 1u);
  EXPECT_GE(tally.patches, 1u);
  // No check failed, not even while one of the two servers died under load; no download
  // failed or gave other bytes; no answer named a patch that publishing took away.
  EXPECT_EQ(tally.failed_checks, 0u);
  EXPECT_EQ(tally.failed_downloads, 0u);
  EXPECT_EQ(tally.mismatched, 0u);
  EXPECT_EQ(tally.patch_404s, 0u);
  // After the warm-up (the first release's, and the first fetch of the new one, which fills
  // the cache) nginx's cache sent nearly every byte of the releases.
  ASSERT_GT(tally.release_bytes, tally.filling_release_bytes);
  const double hit_ratio = static_cast<double>(tally.cached_release_bytes) /
                           static_cast<double>(tally.release_bytes - tally.filling_release_bytes);
  EXPECT_GE(hit_ratio, 0.99) << tally.cached_release_bytes << " of "
                             << tally.release_bytes - tally.filling_release_bytes;
}

}  // namespace
