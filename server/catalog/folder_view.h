#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/catalog/release_catalog.h"
#include "server/folder/change_count.h"
#include "server/folder/folder_listing.h"
#include "server/rollout/rollout_state.h"

namespace update_server {

/// One platform of the folder as the checks see it.
struct PlatformView {
  std::string os;
  CatalogResult<std::optional<Release>> launcher = std::nullopt;   // <os>/launcher
  CatalogResult<std::optional<Release>> signature = std::nullopt;  // <os>/launcher.minisig
  CatalogResult<std::optional<Release>> bootstrap = std::nullopt;  // <os>/bootstrap
  std::expected<std::optional<RolloutState>, std::string> rollout = std::nullopt;
  /// The files below the platform's folder that belong to its releases, by their path below
  /// it: the copies under their SHA-1 ("<sha1>/<signature folder>/launcher") and the kept
  /// releases ("previous/<sha1>"), each with the SHA-1 its name gives, and the patches
  /// ("patches/<from>-<to>.zst"), whose own SHA-1 no check needs: it is left empty. One that
  /// cannot be read is left out, as a check takes it for absent.
  std::map<std::string, Release, std::less<>> companions;
};

/// The release folder as it was at one moment, what every check is answered from while it is
/// current; it never changes. A change to the folder gives a new view.
struct FolderView {
  /// The folder's own listing failed: every check is refused with this.
  std::optional<std::string> unreadable;
  std::vector<PlatformView> platforms;
  /// The folder's count of changes before it was read, and the count itself, at which each
  /// check looks: a count past this one means that a command changed the folder since.
  std::uint64_t change_count = 0;
  std::shared_ptr<const ChangeCount> count;

  /// The platform's part; null when the folder has no folder of that name.
  const PlatformView* platform(std::string_view os) const;
  /// Whether the folder changed since the view was read, as far as the count tells.
  bool behind() const { return count->now() != change_count; }
};

/// Whether an entry of the release folder is a platform's folder: a folder, or a link to one,
/// whose name does not begin with a dot.
bool is_platform_folder(const ReleaseFolder& folder, const FolderEntry& entry);

/// Reads the folder of the catalog whole, after the change count gives the count it had: each
/// platform folder's launcher, signature, bootstrap and rollout state, and the files below it
/// that belong to its releases. A release not read before is read on the calling thread.
[[nodiscard]] FolderView read_folder_view(ReleaseCatalog& catalog,
                                          std::shared_ptr<const ChangeCount> count,
                                          const std::atomic<bool>& stopping);

}  // namespace update_server
