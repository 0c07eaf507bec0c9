#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace update_server {

/// The release in place for a platform, as far as pruning needs to know it.
struct ReleaseInPlace {
  std::string sha1;
  std::string signature_folder;  // release_layout.h's signature_folder
};

/// What a prune did, as paths below the release folder: the files that answers may have named
/// and that are now kept only for the grace period, and the files removed.
struct PruneResult {
  std::vector<std::string> retired;
  std::vector<std::string> removed;
  std::size_t waiting = 0;  // files retired earlier whose grace period is not over
};

/// The pieces of a platform's folder that the release in place no longer needs: the previous
/// releases beyond the last kept_previous_releases, the folders of the releases that are gone,
/// the release's other signature folders, and the patches to other releases. While a rollout
/// sends the players outside its share the stable release, its files and the patches to it
/// are kept too. Each is first
/// recorded as retired (.retired) and removed only once it has been so for grace, since an
/// answer given before it was retired may still name it. Temporary files a publish left are
/// removed at once. Every listing that fails stops the prune before anything is removed.
[[nodiscard]] std::expected<PruneResult, std::string> prune_platform_folder(
    const std::string& root, const std::string& os, const ReleaseInPlace& release,
    const std::optional<ReleaseInPlace>& stable, std::chrono::seconds grace);

/// The previous releases' SHA-1s, the most recently replaced first.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> previous_releases(
    const std::string& root, const std::string& os);

}  // namespace update_server
