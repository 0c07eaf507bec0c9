#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/mapped_file.h"
#include "server/rollout/rollout_state.h"

namespace update_server {

// The launcher in place, if any: its SHA-1, its signature's folder name, its signature's text
// (none: unsigned, or a signature that is not to be found) and a mapping of the very file
// hashed.
struct CurrentRelease {
  std::string sha1;
  std::string signature_folder;
  std::optional<std::string> signature;
  shared::MappedFile bytes;
};

/// The launcher in place for the platform, if any. Its signature folder is the one the
/// rollout's state records for it; else the one of the signature in place, where that
/// folder holds this release; else the only signature folder the release has; else the
/// name the signature in place would have (a release put in place by hand).
[[nodiscard]] std::expected<std::optional<CurrentRelease>, std::string> read_current(
    const std::string& root, const std::string& os, const std::optional<RolloutState>& rollout);

/// The launcher being replaced joins the previous releases, as the newest of them.
[[nodiscard]] std::expected<void, std::string> keep_as_previous(const std::string& root,
                                                                const std::string& os,
                                                                const CurrentRelease& current);

}  // namespace update_server
