/*
 * Builds a PlatformStatus for one named platform, or for each platform folder that exists, out of
 * what lies on disk. folder_status opens the release folder and settles which platforms to report,
 * and platform_status gathers one of them. The rollout state is read first because finding the
 * release in place takes it as input; state, release and key list then go to the helpers that fill
 * in the parts. An error from one of these steps ends the whole call, so a caller gets a complete
 * list or an error text, not the platforms gathered so far.
 */
#include "server/publish/folder_status.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/io_error.h"
#include "base/quoted.h"
#include "server/folder/folder_listing.h"
#include "server/folder/release_folder.h"
#include "server/folder/release_layout.h"
#include "server/publish/current_release.h"
#include "server/publish/publish_io.h"
#include "server/publish/release_key.h"
#include "server/publish/release_pruning.h"
#include "server/publish/retired_files.h"
#include "server/rollout/rollout_file.h"
#include "shared/minisign/key_id.h"
#include "shared/minisign/signature_file.h"
#include "shared/minisign/signing_time.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

// No rollout state and no entry for the SHA-1 both give an empty string, which stands for no label
// in PlatformStatus::Named.
std::string label_of(const std::optional<RolloutState>& rollout, const std::string& sha1) {
  if (!rollout)
    return {};
  const auto found = rollout->labels.find(sha1);
  return found == rollout->labels.end() ? std::string() : found->second;
}

// The size comes from the mapping in current, so it belongs to the same bytes that were hashed
// even if the launcher is replaced meanwhile.
PlatformStatus::InPlace in_place(const std::string& root, const std::string& os,
                                 const CurrentRelease& current,
                                 const std::optional<RolloutState>& rollout,
                                 const std::optional<KeyListFile>& keys) {
  PlatformStatus::InPlace shown{{current.sha1, label_of(rollout, current.sha1)},
                                current.bytes.bytes().size(),
                                content_named_path(os, current.sha1, current.signature_folder),
                                std::nullopt,
                                {}};
  // The content-named path is shown just when that copy is found. A failed look counts as not
  // found here, so the path falls back to the launcher's own instead of failing the status.
  if (!is_present(root + "/" + shown.path).value_or(false))
    shown.path = current_release_path(os);
  if (current.signature) {
    // Text that does not parse as a signature is no error: signed_at, signed_by and
    // signed_generation keep their defaults. The signature is read for display here and is not
    // verified against the release.
    if (const auto file = shared::minisign::SignatureFile::parse(*current.signature)) {
      shown.signed_at = shared::minisign::signing_time(file->trusted_comment);
      shown.signed_by = shared::minisign::key_id_text(file->key_id);
      // The generation comes from looking up the signature's key id on the folder's list. It stays
      // 0 when the folder has no list or the list lacks that key.
      if (keys) {
        if (const auto listed = keys->keys.key_for(file->key_id))
          shown.signed_generation = listed->generation;
      }
    }
  }
  return shown;
}

// The rollout of the release in place, when its state is about it.
std::optional<PlatformStatus::Rollout> rollout_of(const std::optional<RolloutState>& rollout,
                                                  const std::string& sha1) {
  // The state names the release it is about. When another launcher is in place, its percentage and
  // halt say nothing of that launcher, so no rollout is shown.
  if (!rollout || rollout->release != sha1)
    return std::nullopt;
  PlatformStatus::Rollout shown{rollout->percent, rollout->halted, std::nullopt, rollout->held};
  if (!rollout->stable.empty())
    shown.stable = PlatformStatus::Named{rollout->stable, label_of(rollout, rollout->stable)};
  return shown;
}

// Lists each kept previous release as a base, with the size of its patch to sha1 when that patch
// exists. A base without a patch stays in the list with no size, so the reader sees which players
// would need a full download.
std::expected<std::vector<PlatformStatus::Patch>, std::string> patches_to(const std::string& root,
                                                                          const std::string& os,
                                                                          const std::string& sha1) {
  auto bases = previous_releases(root, os);
  if (!bases)
    return Unexpected(bases.error());
  std::vector<PlatformStatus::Patch> patches;
  for (const std::string& base : *bases) {
    // The release in place can itself be among the previous ones, and a patch from a release to
    // itself has no use.
    if (base == sha1)
      continue;
    struct stat status {};
    const std::string path = root + "/" + patch_path(os, base, sha1);
    PlatformStatus::Patch patch{base, std::nullopt};
    // Only ENOENT means that there is no patch. Another failure, such as a folder that may not be
    // searched, is reported, since taking it for a missing patch would give a wrong status.
    if (::stat(path.c_str(), &status) == 0)
      patch.size = static_cast<std::uint64_t>(status.st_size);
    else if (errno != ENOENT)
      return Unexpected(io_failure(shared::quoted(path), shared::IoError::last_os_error()));
    patches.push_back(std::move(patch));
  }
  return patches;
}

// The blocks of the files below path, each file (a name of several links) counted once.
std::expected<std::uint64_t, std::string> disk_used(const std::string& path,
                                                    std::set<std::pair<dev_t, ino_t>>& counted) {
  // lstat looks at a symbolic link itself and not at its target, so the walk neither leaves the
  // folder through a link nor runs in circles.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    return Unexpected(io_failure(shared::quoted(path), shared::IoError::last_os_error()));
  std::uint64_t used = 0;
  // Device and inode together identify a file, so a second hard link to it adds 0. st_blocks
  // counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096 bytes. A
  // folder's own blocks are counted as well.
  if (counted.emplace(status.st_dev, status.st_ino).second)
    used += static_cast<std::uint64_t>(status.st_blocks) * 512;
  if (!S_ISDIR(status.st_mode))
    return used;
  auto entries = list_folder(path);
  if (!entries)
    return Unexpected(entries.error());
  for (const FolderEntry& entry : *entries) {
    // The same set goes down through the whole recursion; a set for each folder would count a file
    // again when its links lie in different folders.
    auto below = disk_used(path + "/" + entry.name, counted);
    if (!below)
      return below;
    used += *below;
  }
  return used;
}

// The set starts empty for each platform, so a file linked from two platforms' folders counts in
// the disk_used of both, and adding up the platforms can give more than the disk holds.
std::expected<void, std::string> add_disk(const std::string& os_path, PlatformStatus& status) {
  std::set<std::pair<dev_t, ino_t>> counted;
  auto used = disk_used(os_path, counted);
  if (!used)
    return Unexpected(used.error());
  status.disk_used = *used;
  struct statvfs space {};
  if (::statvfs(os_path.c_str(), &space) != 0)
    return Unexpected(io_failure(shared::quoted(os_path), shared::IoError::last_os_error()));
  // f_bavail leaves out the blocks reserved for the superuser and is counted in units of f_frsize:
  // 1000 blocks of 4096 bytes give 4096000. The cast comes first so that the product is computed
  // in 64 bits.
  status.disk_free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  return {};
}

std::expected<PlatformStatus, std::string> platform_status(const std::string& root,
                                                           const std::string& os) {
  PlatformStatus status;
  status.os = os;
  const auto rollout = read_rollout_state(root, os);
  if (!rollout)
    return Unexpected(rollout.error());
  const auto current = read_current(root, os, *rollout);
  if (!current)
    return Unexpected(current.error());
  const auto keys = read_folder_keys(root, os);
  if (!keys)
    return Unexpected(keys.error());
  if (*keys) {
    for (const auto& key : (*keys)->keys.keys())
      status.keys.push_back(shared::minisign::key_id_text(key.key_id));
  }
  // Two layers are unwrapped here: the expected was checked above, and the optional inside it is
  // empty when no launcher is in place. Release, rollout and patches then stay empty, while keys,
  // retired files and disk use are still reported.
  if (*current) {
    status.release = in_place(root, os, **current, *rollout, *keys);
    status.rollout = rollout_of(*rollout, (*current)->sha1);
    auto patches = patches_to(root, os, (*current)->sha1);
    if (!patches)
      return Unexpected(patches.error());
    status.patches = std::move(*patches);
  }
  const auto retired = read_retired_files(root + "/" + os + "/.retired");
  if (!retired)
    return Unexpected(retired.error());
  // The record's paths are relative to the platform's folder, so the platform's name is put before
  // them to make them relative to the release folder.
  for (const auto& [path, since] : *retired)
    status.retired.push_back({os + "/" + path, since});
  if (auto disk = add_disk(root + "/" + os, status); !disk)
    return Unexpected(disk.error());
  return status;
}

}  // namespace

std::expected<std::vector<PlatformStatus>, std::string> folder_status(
    const std::string& folder_path, const std::optional<std::string>& os) {
  const auto folder = ReleaseFolder::open(folder_path);
  if (!folder)
    return Unexpected(folder.error());
  // An unknown name is refused here; the loop below would match no platform and return an empty
  // list as if all were well.
  if (os) {
    if (auto named = check_platform_name(*os); !named)
      return Unexpected(named.error());
  }
  std::vector<PlatformStatus> platforms;
  for (const std::string_view name : platform_names) {
    if (os && *os != name)
      continue;
    const std::string os_path = folder->root() + "/" + std::string(name);
    const auto there = is_present(os_path);
    if (!there)
      return Unexpected(there.error());
    // A missing platform folder is passed over when all platforms are asked for, but is an error
    // when it was asked for by name.
    if (!*there && !os)
      continue;
    if (!*there)
      return Unexpected("the folder has nothing for " + shared::quoted(name) + ": no " +
                        shared::quoted(os_path));
    auto status = platform_status(folder->root(), std::string(name));
    if (!status)
      return Unexpected(status.error());
    platforms.push_back(std::move(*status));
  }
  return platforms;
}

}  // namespace update_server
