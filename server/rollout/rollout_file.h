#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "server/folder/file_version.h"
#include "server/rollout/rollout_state.h"

namespace update_server {

/// Where a platform's rollout state lies in the release folder: "<os>/.rollout".
std::string rollout_state_path(std::string_view os);

/// Writes the state of a platform's rollout into place whole (a new file renamed over the
/// old one), for every server on the folder to see at its next check. The caller holds the
/// platform's publish lock.
[[nodiscard]] std::expected<void, std::string> write_rollout_state(const std::string& root,
                                                                   std::string_view os,
                                                                   const RolloutState& state);

/// Reads a platform's rollout state from a folder; nothing when there is none.
[[nodiscard]] std::expected<std::optional<RolloutState>, std::string> read_rollout_state(
    const std::string& root, std::string_view os);

/// The rollout states of the folder's platforms as the checks see them: each file read once
/// per version of it, a later look costing one stat. Safe to use from many threads.
class RolloutStates {
 public:
  explicit RolloutStates(std::string root) : root_(std::move(root)) {}

  /// The platform's state, or none when it has none; a state file that cannot be read or
  /// understood is an error, which the check reports.
  [[nodiscard]] std::expected<std::shared_ptr<const RolloutState>, std::string> find(
      std::string_view os);

 private:
  struct Known {
    FileVersion version;
    std::shared_ptr<const RolloutState> state;
  };

  const std::string root_;
  std::shared_mutex guard_;  // over known_; shared by the checks while the files stay the same
  std::map<std::string, Known, std::less<>> known_;
};

}  // namespace update_server
