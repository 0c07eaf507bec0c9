/*
 * Stores each platform's rollout state as a small file in the release folder and caches what was
 * read from it. Reading and writing go through the text form of rollout_state.h, while
 * RolloutStates::find puts a map in front of the read and trusts an entry as long as stat shows
 * the same file version. No file means no rollout and is a normal answer throughout; a file that
 * cannot be read or parsed is an error.
 */
#include "server/rollout/rollout_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "base/io_error.h"
#include "base/quoted.h"
#include "base/small_file.h"
#include "server/folder/file_into_place.h"

namespace update_server {
namespace {

// A state is a few lines; anything longer was not written by us.
constexpr std::size_t state_file_limit = 16 << 10;

}  // namespace

std::string rollout_state_path(std::string_view os) {
  return std::string(os) + "/.rollout";
}

std::expected<void, std::string> write_rollout_state(const std::string& root, std::string_view os,
                                                     const RolloutState& state) {
  const std::string text = encode_rollout_state(state);
  return write_into_place(root + "/" + rollout_state_path(os), std::as_bytes(std::span(text)),
                          0644);
}

std::expected<std::optional<RolloutState>, std::string> read_rollout_state(const std::string& root,
                                                                           std::string_view os) {
  const std::string path = root + "/" + rollout_state_path(os);
  auto text = shared::read_small_file(path, state_file_limit);
  if (!text) {
    if (text.error().os_code() == ENOENT)
      return std::nullopt;
    return std::unexpected("rollout state " + shared::quoted(path) + ": " + text.error().reason());
  }
  auto state = parse_rollout_state(*text);
  if (!state)
    return std::unexpected("rollout state " + shared::quoted(path) + ": " + state.error());
  return std::move(*state);
}

std::expected<std::shared_ptr<const RolloutState>, std::string> RolloutStates::find(
    std::string_view os) {
  const std::string path = root_ + "/" + rollout_state_path(os);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // ENOTDIR means that a part of the path is no folder, so there cannot be a state file below it
    // either.
    if (errno == ENOENT || errno == ENOTDIR)
      return nullptr;
    return std::unexpected("rollout state " + shared::quoted(path) + ": " +
                           shared::IoError::last_os_error().reason());
  }
  const FileVersion version = version_of(status);
  {
    // The shared lock ends with this block: the file is read without a lock, and taking guard_
    // exclusively below while still holding it shared would deadlock.
    const std::shared_lock lock(guard_);
    if (const auto known = known_.find(os);
        known != known_.end() && known->second.version == version)
      return known->second.state;
  }
  // Renamed into place whole: the version seen before the read is the one read, unless it was
  // replaced meanwhile, in which case the next check reads it again.
  auto state = read_rollout_state(root_, os);
  if (!state)
    return std::unexpected(state.error());
  // The file went away between the stat and the read.
  if (!*state)
    return nullptr;
  auto read = std::make_shared<const RolloutState>(std::move(**state));
  // Two threads may read the same new version at once; the later one replaces the entry, and
  // states handed out before live on through their shared_ptr. Should an older version land last,
  // the next look sees it differ and reads again.
  const std::lock_guard lock(guard_);
  known_.insert_or_assign(std::string(os), Known{version, read});
  return read;
}

}  // namespace update_server
