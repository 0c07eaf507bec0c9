#include "server/routes/folder_state_of.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/sha1_text.h"
#include "server/catalog/folder_watch.h"
#include "server/folder/folder_listing.h"
#include "server/folder/release_layout.h"
#include "server/rollout/rollout_file.h"

namespace update_server {
namespace {

constexpr std::array<std::string_view, 3> built_for = {"linux", "macos", "windows"};

/// What one platform's files say, wherever they were read.
struct PlatformFiles {
  std::string_view os;
  std::optional<std::string_view> launcher;  // the SHA-1 of the one in place
  std::optional<std::string_view> bootstrap;
  const RolloutState* rollout = nullptr;
  std::vector<std::string_view> kept;  // the SHA-1s below previous/
};

// The release with the label its platform's rollout state gives it (publish --label), if any.
FolderRelease release_of(std::string_view sha1, ReleaseRole role, const RolloutState* rollout) {
  std::string label;
  if (rollout) {
    if (const auto found = rollout->labels.find(sha1); found != rollout->labels.end())
      label = found->second;
  }
  return {std::string(sha1), std::move(label), role};
}

PlatformState platform_state(const PlatformFiles& files) {
  PlatformState state;
  state.os = files.os;
  if (files.bootstrap)
    state.bootstrap = release_of(*files.bootstrap, ReleaseRole::InPlace, nullptr);
  if (!files.launcher)
    return state;
  const RolloutState* rollout =
      files.rollout && files.rollout->release == *files.launcher ? files.rollout : nullptr;
  const bool rolling_out = rollout && !reaches_everyone(*rollout);
  if (rollout) {
    state.rollout_percent = rollout->percent;
    state.rollout_halted = rollout->halted;
  }
  const auto add = [&state, &files](std::string_view sha1, ReleaseRole role) {
    if (!sha1.empty() && std::ranges::none_of(state.launchers, [sha1](const FolderRelease& held) {
          return held.sha1 == sha1;
        }))
      state.launchers.push_back(release_of(sha1, role, files.rollout));
  };
  add(*files.launcher, rolling_out ? ReleaseRole::RollingOut : ReleaseRole::InPlace);
  if (rolling_out) {
    add(rollout->stable, ReleaseRole::Stable);
    for (const std::string& held : rollout->held)
      add(held, ReleaseRole::Held);
  }
  for (const std::string_view kept : files.kept)
    add(kept, ReleaseRole::Kept);
  return state;
}

std::optional<std::string_view> sha1_in(const CatalogResult<std::optional<Release>>& found) {
  if (!found || !*found)
    return std::nullopt;
  return (*found)->sha1;
}

FolderState from_view(const FolderView& view) {
  FolderState folder;
  for (const std::string_view os : built_for) {
    const PlatformView* platform = view.platform(os);
    if (!platform)
      continue;
    PlatformFiles files{os, sha1_in(platform->launcher), sha1_in(platform->bootstrap), nullptr, {}};
    if (platform->rollout && *platform->rollout)
      files.rollout = &**platform->rollout;
    for (const auto& [below, companion] : platform->companions) {
      if (below.starts_with("previous/"))
        files.kept.push_back(companion.sha1);
    }
    folder.push_back(platform_state(files));
  }
  return folder;
}

FolderState from_files(const Site& site) {
  FolderState folder;
  const std::string& root = site.catalog->folder().root();
  for (const std::string_view os : built_for) {
    const auto launcher = site.catalog->last_read_sha1(current_release_path(os));
    const auto bootstrap = site.catalog->last_read_sha1(std::string(os) + "/bootstrap");
    if (!launcher && !bootstrap)
      continue;
    PlatformFiles files{os, launcher, bootstrap, nullptr, {}};
    std::shared_ptr<const RolloutState> rollout;
    if (site.rollouts)
      rollout = site.rollouts->find(os).value_or(nullptr);
    files.rollout = rollout.get();
    const auto previous = list_folder(root + "/" + previous_folder(os), GoneEntry::LeftOut);
    for (const FolderEntry& entry : previous.value_or(std::vector<FolderEntry>{})) {
      if (shared::is_sha1_text(entry.name))
        files.kept.push_back(entry.name);
    }
    folder.push_back(platform_state(files));
  }
  return folder;
}

}  // namespace

FolderState folder_state_of(const Site& site) {
  if (site.folder) {
    if (const auto view = site.folder->latest())
      return from_view(*view);
  }
  return from_files(site);
}

}  // namespace update_server
