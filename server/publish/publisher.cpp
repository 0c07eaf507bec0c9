#include "server/publish/publisher.h"

#include <chrono>
#include <set>
#include <vector>

#include "base/instance_lock.h"
#include "base/quoted.h"
#include "base/sha1.h"
#include "base/system.h"
#include "server/folder/release_folder.h"
#include "server/folder/release_layout.h"
#include "server/publish/current_release.h"
#include "server/publish/new_release.h"
#include "server/publish/publish_io.h"
#include "server/publish/publish_space.h"
#include "server/publish/release_key.h"
#include "server/publish/release_patches.h"
#include "server/publish/release_placement.h"
#include "server/publish/release_pruning.h"
#include "server/publish/signing_key_check.h"
#include "server/publish/signing_time_check.h"
#include "server/rollout/rollout_file.h"
#include "shared/minisign/key_id.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;
using Report = std::function<void(std::string_view)>;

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

// What one publish works with, once the platform's folder is locked.
struct Publish {
  const PublishOptions& options;
  const std::string& root;
  const Report& report;
  const PatchProgressReport& progress;
  PublishedUrls& urls;
  std::optional<RolloutState> rollout;
  std::optional<CurrentRelease> current;
  bool placed = false;  // the release is in place, for the players: its URLs are to be told
};

// The previous releases that patches to the new one are made from, as build_patches picks them.
std::expected<std::vector<std::string>, std::string> patch_bases(const Publish& run,
                                                                 std::string_view new_sha1) {
  auto bases = previous_releases(run.root, run.options.os);
  if (!bases)
    return bases;
  std::erase(*bases, new_sha1);
  if (bases->size() > kept_previous_releases)
    bases->resize(kept_previous_releases);
  return bases;
}

// Before anything is written: room for the copy, the release it replaces in previous/ and the
// patches. Nothing of that is written for the release in place published again.
std::expected<void, std::string> check_space(const Publish& run) {
  const std::string& file = run.options.file;
  auto source = shared::sys::open_read(file);
  if (!source)
    return Unexpected(io_failure("release " + shared::quoted(file), source.error()));
  const auto size = shared::sys::file_size(*source);
  if (!size)
    return Unexpected(io_failure("release " + shared::quoted(file), size.error()));
  std::optional<std::uint64_t> replaced;
  std::set<std::string> bases;
  if (run.current) {
    if (run.current->bytes.bytes().size() == *size) {
      const auto sha1 = shared::sha1(*source);
      if (sha1 && *sha1 == run.current->sha1)
        return {};
    }
    const std::string kept = run.root + "/" + previous_folder(run.options.os) + "/";
    const auto there = is_present(kept + run.current->sha1);
    if (!there)
      return Unexpected(there.error());
    if (!*there)
      replaced = run.current->bytes.bytes().size();
    bases.insert(run.current->sha1);
  }
  auto previous = patch_bases(run, "");
  if (!previous)
    return Unexpected(previous.error());
  bases.insert(previous->begin(), previous->end());
  return check_free_space(
      run.root + "/" + run.options.os,
      publish_space(*size, replaced, std::min(bases.size(), kept_previous_releases)));
}

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The release in place's signature, as the checks of a new one weigh it.
std::optional<SignedInPlace> signed_in_place(const Publish& run) {
  if (!run.current || !run.current->signature)
    return std::nullopt;
  return SignedInPlace{run.current->sha1, *run.current->signature};
}

// The signature's time against this machine's clock and, within one generation, against the
// release in place's signature: bootstraps weigh the times only there.
std::expected<void, std::string> check_time(const Publish& run, const NewRelease& release,
                                            const GenerationStanding& standing) {
  if (run.options.accept_any_signing_time) {
    run.report("signing time not checked (--accept-any-signing-time)");
    return {};
  }
  const auto in_place =
      standing.kind == GenerationStanding::same ? signed_in_place(run) : std::nullopt;
  return check_signing_time(*release.signature, in_place, seconds_now());
}

// What the report says of the new release's key, beside the release in place's.
std::string signer_text(const shared::minisign::ListedKey& signer,
                        const GenerationStanding& standing) {
  const std::string verified = "signature verified with " + key_name(signer.key) + ", generation " +
                               std::to_string(signer.generation) + " on the folder's list";
  const std::string in_place = "key " + shared::minisign::key_id_text(standing.in_place_key);
  if (standing.kind == GenerationStanding::later)
    return verified + ", later than " + in_place + ", generation " +
           std::to_string(standing.in_place_generation) +
           ", of the release in place: bootstraps take it whatever the times of the two "
           "signatures, and refuse that key's releases from then on";
  if (standing.kind == GenerationStanding::unlisted_in_place)
    return verified + "; the release in place is signed by " + in_place +
           ", which is not on the list: it holds nothing back";
  return verified;
}

// The signature checked as players will take it: it names the release, a key of the list made
// it over the copy, and its generation and time are ones that players of the release in place
// take.
std::expected<void, std::string> check_signed(const Publish& run, const NewRelease& release,
                                              const shared::minisign::KeyList& keys) {
  if (auto named = check_signature_names_release(release, run.options.os); !named)
    return Unexpected(named.error());
  const auto signer = listed_signer(keys, *release.signature);
  if (!signer)
    return Unexpected(signer.error());
  if (auto verified = verify_signature(release, signer->key); !verified)
    return Unexpected(verified.error() + " (with " + key_name(signer->key) + ")");
  const auto standing = weigh_generation(keys, *signer, signed_in_place(run));
  if (!standing)
    return Unexpected(standing.error());
  run.report(signer_text(*signer, *standing));
  return check_time(run, release, *standing);
}

// The release copied in and checked with the folder's keys, or those given where they may
// take their place. Says which keys the folder keeps from now on.
std::expected<std::pair<NewRelease, ReleaseKeys>, std::string> take_release(const Publish& run) {
  const std::string& os = run.options.os;
  auto release = read_new_release(run.options.file, run.options.signature_file, run.root, os);
  if (!release)
    return Unexpected(release.error());
  const auto folder_keys = read_folder_keys(run.root, os);
  if (!folder_keys)
    return Unexpected(folder_keys.error());
  const KeysGiven given{
      run.options.public_key_file,
      run.options.replace_key_list ? KeyListReplacement::allowed : KeyListReplacement::refused,
      release->signature.has_value(),
      run.current && run.current->signature_folder != signature_folder(std::nullopt)};
  auto keys = keys_for_release(*folder_keys, given);
  if (!keys)
    return Unexpected(keys.error());
  if (release->signature) {
    if (auto checked = check_signed(run, *release, keys->keys->keys); !checked)
      return Unexpected(checked.error());
  }
  return std::pair(std::move(*release), std::move(*keys));
}

std::string share_text(int percent, bool halted) {
  return halted ? "halted at " + std::to_string(percent) + " %" : std::to_string(percent) + " %";
}

// The release in place published again keeps its share: a share asked for that is another is
// refused, since a publish repeated to finish or re-sign a release must not change who gets
// it by the way; update-server rollout changes it, keeping who has it.
std::expected<void, std::string> check_share_asked(const Publish& run, std::string_view sha1) {
  if (!run.options.rollout_percent || !run.current || run.current->sha1 != sha1)
    return {};
  const bool about_it = run.rollout && run.rollout->release == sha1;
  const int percent = about_it ? run.rollout->percent : 100;
  const bool halted = about_it && run.rollout->halted;
  if (*run.options.rollout_percent == percent && !halted)
    return {};
  const std::string change =
      about_it ? "change its share with update-server rollout --folder DIR --os " + run.options.os +
                     " --percent " + std::to_string(*run.options.rollout_percent)
               : "it reached every player, and a share is for a new release";
  return Unexpected(std::string(sha1) + " is in place already, offered to " +
                    share_text(percent, halted) + " of players, and publishing it again keeps " +
                    "that share: " + change);
}

// The new release's own files, its patches and the copy of the release it replaces: what a
// run that fails here wrote is in written.
std::expected<void, std::string> write_release_files(Publish& run, NewRelease& release,
                                                     WrittenPaths& written) {
  const std::string& os = run.options.os;
  if (auto named = put_under_its_name(run.root, os, release, written, run.urls); !named)
    return named;
  // A release signed again stays where it is; only its signature is new.
  if (run.current && run.current->sha1 != release.copy.sha1()) {
    const std::string kept = previous_folder(os) + "/" + run.current->sha1;
    const auto there = is_present(run.root + "/" + kept);
    if (!there)
      return Unexpected(there.error());
    if (!*there)
      written.push_back(kept);
    if (auto done = keep_as_previous(run.root, os, *run.current); !done)
      return done;
  }
  const auto bases = patch_bases(run, release.copy.sha1());
  if (!bases)
    return Unexpected(bases.error());
  for (const std::string& base : *bases) {
    const std::string patch = patch_path(os, base, release.copy.sha1());
    const auto there = is_present(run.root + "/" + patch);
    if (!there)
      return Unexpected(there.error());
    if (!*there)
      written.push_back(patch);
  }
  // The bytes in place were read to hash them: their pages go back before the patches need
  // the memory.
  if (run.current)
    run.current->bytes.forget();
  return build_patches(run.root, os, release, run.report, run.progress, run.urls);
}

// Publishes a release that is not in place yet: its files, then the rollout's state, then the
// renames. A run that fails before the state is written takes away what it wrote.
std::expected<void, std::string> publish_new(Publish& run, NewRelease& release) {
  const std::string& os = run.options.os;
  const auto failed = [&](std::expected<void, std::string> error,
                          const WrittenPaths& written) -> std::expected<void, std::string> {
    if (auto removed = remove_written(run.root, written); !removed)
      return Unexpected(error.error() + "; " + removed.error());
    return error;
  };
  WrittenPaths written;
  if (auto wrote = write_release_files(run, release, written); !wrote)
    return failed(std::move(wrote), written);
  const PublishedRelease replaced =
      run.current ? PublishedRelease{run.current->sha1, run.current->signature_folder}
                  : PublishedRelease{};
  const RolloutState next = next_rollout_state(
      run.rollout, replaced,
      {release.copy.sha1(), release.signature_folder, run.options.label.value_or("")},
      run.options.rollout_percent.value_or(100));
  // The state first: between it and the renames, the release it replaces goes to nobody more.
  if (auto state = write_rollout_state(run.root, os, next); !state)
    return failed(std::move(state), written);
  if (auto placed = put_in_place(run.root, os, release, run.urls); !placed)
    return placed;
  run.placed = true;
  const std::string label = run.options.label ? *run.options.label + ", " : "";
  run.report("published " + content_named_path(os, release.copy.sha1(), release.signature_folder) +
             " (" + label + std::to_string(release.copy.bytes().size()) + " bytes)");
  if (!reaches_everyone(next)) {
    run.report("rollout: offered to " + share_text(next.percent, next.halted) + " of players, " +
               (next.stable.empty() ? "none" : next.stable) + " to the others" +
               (next.stable.empty() ? " (players without a launcher get it all the same)" : ""));
  }
  return {};
}

// The release in place published again: what a run cut short left is finished, and a label
// given is kept.
std::expected<void, std::string> publish_again(Publish& run, const NewRelease& release) {
  const std::string& sha1 = release.copy.sha1();
  run.report("already in place: " + sha1);
  run.placed = true;
  // A run cut short between the renames left the signature beside the launcher behind.
  if (!mutable_names_hold(run.root, run.options.os, release)) {
    if (auto placed = put_in_place(run.root, run.options.os, release, run.urls); !placed)
      return placed;
  }
  if (!run.options.label || !run.rollout || run.rollout->release != sha1 ||
      (run.rollout->labels.contains(sha1) && run.rollout->labels.at(sha1) == *run.options.label))
    return {};
  RolloutState labelled = *run.rollout;
  labelled.labels.insert_or_assign(sha1, *run.options.label);
  return write_rollout_state(run.root, run.options.os, labelled);
}

// The platform's folder, and the lock that makes this the only publish or prune in it.
std::expected<shared::InstanceLock, std::string> lock_platform(const std::string& root,
                                                               const std::string& os) {
  if (auto named = check_platform_name(os); !named)
    return Unexpected(named.error());
  if (auto made = make_folder(root + "/" + os); !made)
    return Unexpected(made.error());
  // Publishing twice at once would prune what the other just wrote.
  const std::string lock_path = root + "/" + os + "/.publish.lck";
  auto lock = shared::InstanceLock::take(lock_path);
  if (!lock)
    return Unexpected(io_failure("the publish lock " + shared::quoted(lock_path), lock.error()));
  if (!lock->single())
    return Unexpected("another release is being published for " + shared::quoted(os));
  return std::move(*lock);
}

// The folder's list written as the release's keys make it, and said.
std::expected<void, std::string> record_keys(const Publish& run, const ReleaseKeys& keys) {
  if (keys.change == KeyListChange::same)
    return {};
  const std::string& os = run.options.os;
  if (auto recorded = write_folder_keys(run.root, os, *keys.keys); !recorded)
    return recorded;
  const std::string path = " (" + folder_key_path(os) + ")";
  const auto& now = keys.keys->keys.keys();
  if (!keys.before) {
    run.report("the folder's keys are now " + key_list_text(keys.keys->keys) + path +
               ": every later release must be signed with one of them, of the generation of "
               "the release in place or a later one");
  } else if (keys.change == KeyListChange::appended) {
    for (std::size_t i = keys.before->keys.keys().size(); i < now.size(); ++i)
      run.report("the folder's list adds " + key_name(now[i]) + " as generation " +
                 std::to_string(i + 1) + path);
  } else {
    run.report("the folder's list was " + key_list_text(keys.before->keys) + "; it is now " +
               key_list_text(keys.keys->keys) + path + " (--replace-key-list)");
  }
  return {};
}

// The publish, in the locked folder, up to the prune.
std::expected<void, std::string> publish_locked(Publish& run) {
  const std::string& os = run.options.os;
  auto rollout = read_rollout_state(run.root, os);
  if (!rollout)
    return Unexpected(rollout.error());
  run.rollout = std::move(*rollout);
  auto current = read_current(run.root, os, run.rollout);
  if (!current)
    return Unexpected(current.error());
  run.current = std::move(*current);
  if (auto room = check_space(run); !room)
    return room;
  auto taken = take_release(run);
  if (!taken)
    return Unexpected(taken.error());
  auto& [release, keys] = *taken;
  const ReleaseInPlace published{release.copy.sha1(), release.signature_folder};
  if (auto share = check_share_asked(run, published.sha1); !share)
    return share;
  // In place, and in its folder: a folder of an earlier layout or one removed by hand is made.
  const auto has_folder = is_present(
      run.root + "/" + content_named_path(os, published.sha1, published.signature_folder));
  if (!has_folder)
    return Unexpected(has_folder.error());
  const bool in_place = run.current && run.current->sha1 == published.sha1 &&
                        run.current->signature_folder == published.signature_folder && *has_folder;
  if (auto done = in_place ? publish_again(run, release) : publish_new(run, release); !done)
    return done;
  if (auto recorded = record_keys(run, keys); !recorded)
    return recorded;
  return prune(run.root, os, published, run.options.grace, run.report, run.urls);
}

}  // namespace

std::expected<void, std::string> publish_release(const PublishOptions& options,
                                                 const Report& report, PublishedUrls& urls,
                                                 const PatchProgressReport& progress) {
  const auto folder = ReleaseFolder::open(options.folder);
  if (!folder)
    return Unexpected(folder.error());
  auto lock = lock_platform(folder->root(), options.os);
  if (!lock)
    return Unexpected(lock.error());
  Publish run{options, folder->root(), report, progress, urls, {}, {}};
  auto published = publish_locked(run);
  // Files of a release that is not in place are named by no answer: nothing to fetch ahead.
  if (!published && !run.placed)
    urls.added.clear();
  return published;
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
  const auto rollout = read_rollout_state(root, os);
  if (!rollout)
    return Unexpected(rollout.error());
  auto current = read_current(root, os, *rollout);
  if (!current)
    return Unexpected(current.error());
  if (!*current) {
    report("no release in place for " + shared::quoted(os));
    return {};
  }
  return prune(root, os, {(*current)->sha1, (*current)->signature_folder}, grace, report, urls);
}

}  // namespace update_server
