#pragma once

#include <prometheus/metric_family.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/metrics/folder_state.h"
#include "server/metrics/request_tally.h"

namespace update_server {

/// A version counted on one platform, by its index among the platform names.
struct VersionKey {
  std::size_t os = 0;
  InstalledFile file = InstalledFile::Launcher;
  CountedVersion version;
  auto operator<=>(const VersionKey&) const = default;
};

/// A launcher release offered on one platform.
struct OfferKey {
  std::size_t os = 0;
  Sha1Digits release;
  auto operator<=>(const OfferKey&) const = default;
};

struct OfferCounts {
  std::uint64_t offers = 0;
  std::uint64_t again = 0;  // offers to a player offered the same release within the hour
};

/// What the metrics hold of the releases, added up over the serving threads.
struct ReleaseCounts {
  std::map<VersionKey, std::uint64_t> installed;  // checks by the version installed
  std::map<OfferKey, OfferCounts> offers;
  std::map<VersionKey, double> players;  // distinct players in the last hour, launchers only
};

/// The releases the folder holds now, by platform index, as the release series' labels.
class HeldReleases {
 public:
  explicit HeldReleases(const FolderState& folder);

  /// The release with that SHA-1 of that file on that platform; null when the folder holds none.
  const FolderRelease* find(std::size_t os, InstalledFile file, std::string_view sha1) const;
  /// Whether a key names "none", "other" or a release the folder holds.
  bool holds(const VersionKey& key) const;
  bool holds(const OfferKey& key) const;

 private:
  std::array<std::map<std::string, const FolderRelease*, std::less<>>, 5> launchers_;
  std::array<std::map<std::string, const FolderRelease*, std::less<>>, 5> bootstraps_;
};

/// The families of the releases: what the folder holds (release_info, the rollout's state),
/// the checks by the release installed, the offers, the offers made again and the players.
void add_release_families(const FolderState& folder, const ReleaseCounts& counts,
                          std::vector<prometheus::MetricFamily>& families);

}  // namespace update_server
