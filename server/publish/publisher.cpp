#include "server/publish/publisher.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/instance_lock.h"
#include "base/quoted.h"
#include "base/system.h"
#include "server/folder/file_into_place.h"
#include "server/folder/release_folder.h"
#include "server/folder/release_layout.h"
#include "server/publish/current_release.h"
#include "server/publish/new_release.h"
#include "server/publish/publish_io.h"
#include "server/publish/release_patches.h"
#include "server/publish/release_pruning.h"
#include "server/rollout/rollout_file.h"

namespace update_server {
namespace {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<std::string>;
using Report = std::function<void(std::string_view)>;

// The release and its signature in their folder. One that a run cut short put there stays: it
// was renamed there whole.
std::expected<void, std::string> put_under_its_name(const std::string& root, const std::string& os,
                                                    NewRelease& release, PublishedUrls& urls) {
  const std::string named = content_named_path(os, release.copy.sha1(), release.signature_folder);
  const std::string path = root + "/" + named;
  if (auto made = make_folder(fs::path(path).parent_path()); !made)
    return made;
  if (release.signature) {
    if (!shared::sys::exists(path + ".minisig")) {
      if (auto written = write_into_place(path + ".minisig",
                                          std::as_bytes(std::span(*release.signature)), 0644);
          !written)
        return written;
    }
  }
  if (!shared::sys::exists(path)) {
    if (auto placed = release.copy.place(path); !placed)
      return placed;
  }
  urls.added.push_back(url_path(named));
  if (release.signature)
    urls.added.push_back(url_path(named + ".minisig"));
  return {};
}

// The signature, then the release, renamed into place: a check sees the old release or the
// new one, and either one's URL names its own content and signature.
std::expected<void, std::string> put_in_place(const std::string& root, const std::string& os,
                                              const NewRelease& release, PublishedUrls& urls) {
  const std::string current = root + "/" + current_release_path(os);
  if (release.signature) {
    if (auto written = write_into_place(current + ".minisig",
                                        std::as_bytes(std::span(*release.signature)), 0644);
        !written)
      return written;
  }
  // A second name for the file in its folder, so the bytes are not written again.
  const std::string temporary = temporary_beside(current);
  (void)shared::sys::remove_file(temporary);
  const std::string named =
      root + "/" + content_named_path(os, release.copy.sha1(), release.signature_folder);
  if (::link(named.c_str(), temporary.c_str()) == 0) {
    if (auto renamed = shared::sys::rename(temporary, current); !renamed) {
      (void)shared::sys::remove_file(temporary);
      return Unexpected(io_failure("renaming the release into place", renamed.error()));
    }
  } else if (auto written = write_into_place(current, release.copy.bytes(), 0755); !written) {
    return written;
  }
  // An unsigned release must not be paired with the signature of the one it replaces.
  if (!release.signature)
    (void)shared::sys::remove_file(current + ".minisig");
  urls.changed.push_back(url_path(current_release_path(os)));
  urls.changed.push_back(url_path(current_release_path(os) + ".minisig"));
  return {};
}

// The release that players outside a rollout's share are sent, while there is one.
std::expected<std::optional<ReleaseInPlace>, std::string> stable_release(
    const std::string& root, const std::string& os, const ReleaseInPlace& release) {
  const auto rollout = read_rollout_state(root, os);
  if (!rollout)
    return Unexpected(rollout.error());
  if (!*rollout || (*rollout)->release != release.sha1 || reaches_everyone(**rollout) ||
      (*rollout)->stable.empty())
    return std::nullopt;
  return ReleaseInPlace{(*rollout)->stable, (*rollout)->stable_signature_folder};
}

// What the release in place no longer needs: retired now, removed once its grace is over.
std::expected<void, std::string> prune(const std::string& root, const std::string& os,
                                       const ReleaseInPlace& release, std::chrono::seconds grace,
                                       const Report& report, PublishedUrls& urls) {
  const auto stable = stable_release(root, os, release);
  if (!stable)
    return Unexpected(stable.error());
  auto pruned = prune_platform_folder(root, os, release, *stable, grace);
  if (!pruned)
    return Unexpected(pruned.error());
  for (std::string& path : pruned->retired)
    urls.retired.push_back(url_path(path));
  for (std::string& path : pruned->removed)
    urls.removed.push_back(url_path(path));
  if (!pruned->retired.empty())
    report("retired " + std::to_string(pruned->retired.size()) +
           " files no longer needed; they go once retired for " + std::to_string(grace.count()) +
           " s");
  if (!pruned->removed.empty())
    report("removed " + std::to_string(pruned->removed.size()) + " retired files");
  return {};
}

// The patches from the kept previous releases, then the release in place.
std::expected<void, std::string> publish_with_patches(
    const std::string& root, const std::string& os, const NewRelease& release,
    const RolloutState& rollout, const Report& report, const PatchProgressReport& progress,
    PublishedUrls& urls) {
  if (auto built = build_patches(root, os, release, report, progress, urls); !built)
    return built;
  // The state first: between the two, the release it replaces goes to nobody more.
  if (auto written = write_rollout_state(root, os, rollout); !written)
    return written;
  if (auto placed = put_in_place(root, os, release, urls); !placed)
    return placed;
  report("published " + content_named_path(os, release.copy.sha1(), release.signature_folder) +
         " (" + std::to_string(release.copy.bytes().size()) + " bytes)");
  if (!reaches_everyone(rollout)) {
    report("rollout: offered to " + std::to_string(rollout.percent) + " % of players, " +
           (rollout.stable.empty() ? "none" : rollout.stable) + " to the others");
  }
  return {};
}

// The platform's folder, and the lock that makes this the only publish or prune in it.
std::expected<shared::InstanceLock, std::string> lock_platform(const std::string& root,
                                                               const std::string& os) {
  if (os.empty() || os.find('/') != std::string::npos || os.starts_with("."))
    return Unexpected("not a platform name: " + shared::quoted(os));
  if (auto made = make_folder(root + "/" + os); !made)
    return Unexpected(made.error());
  // Publishing twice at once would prune what the other just wrote.
  auto lock = shared::InstanceLock::take(root + "/" + os + "/.publish.lck");
  if (!lock)
    return Unexpected(io_failure("the publish lock", lock.error()));
  if (!lock->single())
    return Unexpected("another release is being published for " + shared::quoted(os));
  return std::move(*lock);
}

}  // namespace

std::expected<void, std::string> publish_release(const PublishOptions& options,
                                                 const Report& report, PublishedUrls& urls,
                                                 const PatchProgressReport& progress) {
  const auto folder = ReleaseFolder::open(options.folder);
  if (!folder)
    return Unexpected(folder.error());
  const std::string& root = folder->root();
  const std::string& os = options.os;
  auto lock = lock_platform(root, os);
  if (!lock)
    return Unexpected(lock.error());

  auto release = read_new_release(options.file, options.signature_file, root, os);
  if (!release)
    return Unexpected(release.error());
  if (release->signature) {
    if (auto named = check_signature_names_release(*release, os); !named)
      return named;
  }
  if (options.public_key_file) {
    if (auto verified = verify_signature(*release, *options.public_key_file); !verified)
      return verified;
    report("signature verified");
  }
  auto current = read_current(root, os);
  if (!current)
    return Unexpected(current.error());
  const ReleaseInPlace published{release->copy.sha1(), release->signature_folder};
  // In place, and in its folder: a folder of an earlier layout or one removed by hand is made.
  if (*current && (*current)->sha1 == published.sha1 &&
      (*current)->signature_folder == published.signature_folder &&
      shared::sys::exists(root + "/" +
                          content_named_path(os, published.sha1, published.signature_folder))) {
    report("already in place: " + published.sha1);
  } else {
    if (auto named = put_under_its_name(root, os, *release, urls); !named)
      return named;
    // A release signed again stays where it is; only its signature is new.
    if (*current && (*current)->sha1 != published.sha1) {
      if (auto kept = keep_as_previous(root, os, **current); !kept)
        return kept;
    }
    const auto rollout = read_rollout_state(root, os);
    if (!rollout)
      return Unexpected(rollout.error());
    const ReplacedRelease replaced =
        *current ? ReplacedRelease{(*current)->sha1, (*current)->signature_folder}
                 : ReplacedRelease{};
    const RolloutState next =
        next_rollout_state(*rollout, replaced, published.sha1, options.rollout_percent);
    // The bytes in place were read to hash them: their pages go back before the patches need
    // the memory.
    if (*current)
      (*current)->bytes.forget();
    if (auto placed = publish_with_patches(root, os, *release, next, report, progress, urls);
        !placed)
      return placed;
  }
  return prune(root, os, published, options.grace, report, urls);
}

std::expected<void, std::string> prune_releases(const std::string& folder_path,
                                                const std::string& os, std::chrono::seconds grace,
                                                const Report& report, PublishedUrls& urls) {
  const auto folder = ReleaseFolder::open(folder_path);
  if (!folder)
    return Unexpected(folder.error());
  const std::string& root = folder->root();
  auto lock = lock_platform(root, os);
  if (!lock)
    return Unexpected(lock.error());
  auto current = read_current(root, os);
  if (!current)
    return Unexpected(current.error());
  if (!*current) {
    report("no release in place for " + shared::quoted(os));
    return {};
  }
  return prune(root, os, {(*current)->sha1, (*current)->signature_folder}, grace, report, urls);
}

}  // namespace update_server
