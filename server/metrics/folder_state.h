#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_server {

/// What a release the folder holds is to its platform, as the metrics name it.
enum class ReleaseRole {
  RollingOut,  // the launcher in place while its rollout offers it to a share of players only
  InPlace,     // the launcher or bootstrap in place, offered to every player
  Stable,      // what the players outside a rollout's share are answered with
  Held,        // a release rolled out to a share but never to all: its players keep it
  Kept,        // a replaced release kept as the base of patches
};

/// "rolling_out", "in_place", "stable", "held" or "kept".
std::string_view role_name(ReleaseRole role);

/// A release the folder holds.
struct FolderRelease {
  std::string sha1;
  std::string label;  // the vendor's name for it; empty where the folder gives none
  ReleaseRole role = ReleaseRole::InPlace;
};

/// One platform as its folder holds it now: the same for every server on the folder, whatever
/// the checks have been.
struct PlatformState {
  std::string os;
  /// Each launcher release once, the one in place first.
  std::vector<FolderRelease> launchers;
  std::optional<FolderRelease> bootstrap;
  /// The share of players offered the launcher in place, and whether its rollout is halted:
  /// 100 and no without a rollout.
  int rollout_percent = 100;
  bool rollout_halted = false;
};

/// The folder's platforms that the bootstrap is built for (linux, macos, windows), for the
/// metrics' text.
using FolderState = std::vector<PlatformState>;

}  // namespace update_server
