/*
 * Removes from a platform's folder what the release in place no longer needs, but only after a
 * grace period. The first step just reads: it sorts the entries of the platform's folder, of the
 * kept releases' folders, of previous/ and of patches/ into doomed paths and leftover temporaries.
 * The prune then looks up the doomed paths in .retired, which carries the time each was first
 * doomed from run to run. It writes the new record, deletes what is due, and writes the record
 * once more without it.
 */
#include "server/publish/release_pruning.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/io_error.h"
#include "base/quoted.h"
#include "base/sha1_text.h"
#include "base/system.h"
#include "platform/file_times.h"
#include "server/folder/folder_listing.h"
#include "server/folder/release_layout.h"
#include "server/publish/publish_io.h"
#include "server/publish/retired_files.h"

namespace update_server {
namespace {

// Both ends of the name must match: .retired and .rollout begin with a dot too, but are not
// leftovers.
bool is_temporary(const std::string& name) {
  return name.starts_with(".") && name.ends_with(".new");
}

// What the release in place needs, and what it does not, below the platform's folder.
struct Sorted {
  std::vector<std::string> doomed;       // paths below the platform's folder
  std::vector<std::string> temporaries;  // likewise
};

// The entries of one folder below the platform's folder (prefix: "" or "<name>/") that keep
// refuses; temporaries apart.
template <class Keep>
std::expected<void, std::string> sort_folder(const std::string& os_path, const std::string& prefix,
                                             Keep keep, Sorted& sorted) {
  auto entries = list_folder(os_path + "/" + prefix);
  if (!entries)
    return std::unexpected(entries.error());
  for (const FolderEntry& entry : *entries) {
    // A name the record could not hold on its line is left alone.
    if (entry.name.find('\n') != std::string::npos)
      continue;
    // Tested before keep, which at the top level accepts names that are not SHA-1s and would let a
    // leftover stay for good.
    if (is_temporary(entry.name))
      sorted.temporaries.push_back(prefix + entry.name);
    else if (!keep(entry))
      sorted.doomed.push_back(prefix + entry.name);
  }
  return {};
}

// Settles the names to keep first, then hands them to sort_folder as keep rules. A failure in one
// folder gives an error and no partial list, so the caller has nothing to act on.
std::expected<Sorted, std::string> sort_platform_folder(
    const std::string& root, const std::string& os, const ReleaseInPlace& release,
    const std::optional<ReleaseInPlace>& stable) {
  auto previous = previous_releases(root, os);
  if (!previous)
    return std::unexpected(previous.error());
  // The release in place can also have a copy among the previous ones, such as after a return to
  // it. Dropped before the cut, it does not use up one of the kept places.
  std::erase(*previous, release.sha1);
  // The list runs from newest to oldest, so the cut loses the oldest.
  if (previous->size() > kept_previous_releases)
    previous->resize(kept_previous_releases);
  std::set<std::string> bases(previous->begin(), previous->end());
  std::set<std::string> patches;
  // A patch is named for both its ends, "<from>-<to>.zst"; these are the ones that lead from a
  // kept previous release to the release in place.
  for (const std::string& base : bases)
    patches.insert(base + "-" + release.sha1 + ".zst");
  const auto patch_to_stable = [&stable](const std::string& name) {
    return stable && name.ends_with("-" + stable->sha1 + ".zst");
  };
  // Added after the cut, so the stable release's folder and its copy in previous/ stay however
  // many releases were replaced since.
  if (stable)
    bases.insert(stable->sha1);

  const std::string os_path = root + "/" + os;
  Sorted sorted;
  auto done = sort_folder(
      os_path, "",
      [&](const FolderEntry& entry) {
        // Names such as previous, patches and .retired are not releases' folders and stay.
        if (!shared::is_sha1_text(entry.name))
          return true;
        return entry.name == release.sha1 || bases.contains(entry.name);
      },
      sorted);
  // In a kept release's folder just the signature folder in use stays. Once a sort has failed, the
  // later ones are skipped and its error is returned at the end.
  for (const ReleaseInPlace* kept : {&release, stable ? &*stable : nullptr}) {
    if (!done || !kept)
      continue;
    // A release put in place by hand has no folder of its own.
    const auto has_folder = is_present(os_path + "/" + kept->sha1);
    if (!has_folder)
      return std::unexpected(has_folder.error());
    if (*has_folder) {
      done = sort_folder(
          os_path, kept->sha1 + "/",
          [&](const FolderEntry& entry) { return entry.name == kept->signature_folder; }, sorted);
    }
  }
  if (done) {
    done = sort_folder(
        os_path, "previous/", [&](const FolderEntry& entry) { return bases.contains(entry.name); },
        sorted);
  }
  if (done) {
    done = sort_folder(
        os_path, "patches/",
        [&](const FolderEntry& entry) {
          return patches.contains(entry.name) || patch_to_stable(entry.name);
        },
        sorted);
  }
  if (!done)
    return std::unexpected(done.error());
  return sorted;
}

// Wall clock time, since the record outlives the process: a later run compares its own time with
// the one written now.
std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The files below each path, as paths below the release folder.
std::expected<void, std::string> add_files(const std::string& root, const std::string& os,
                                           const std::string& path,
                                           std::vector<std::string>& files) {
  auto below = files_below(root + "/" + os, path);
  if (!below)
    return std::unexpected(below.error());
  for (const std::string& file : *below)
    files.push_back(os + "/" + file);
  return {};
}

}  // namespace

// A release's age is the modification time of its file in previous/, so whatever changes that time
// also changes which releases a prune keeps.
std::expected<std::vector<std::string>, std::string> previous_releases(const std::string& root,
                                                                       const std::string& os) {
  const std::string folder = root + "/" + previous_folder(os);
  auto entries = list_folder(folder);
  if (!entries)
    return std::unexpected(entries.error());
  std::vector<std::pair<platform::FileTime, std::string>> found;
  for (const FolderEntry& entry : *entries) {
    if (!shared::is_sha1_text(entry.name) || entry.is_folder)
      continue;
    // lstat looks at the entry itself, so a symbolic link does not count as a regular file below
    // and is passed over. An entry that vanishes after the listing is an error.
    struct stat status {};
    if (::lstat((folder + "/" + entry.name).c_str(), &status) != 0) {
      return std::unexpected("reading " + shared::quoted(folder + "/" + entry.name) + ": " +
                             shared::IoError::last_os_error().reason());
    }
    if (S_ISREG(status.st_mode))
      found.emplace_back(platform::modification_time(status), entry.name);
  }
  // Pairs compare by time, then by name, so releases with equal times still come in a fixed order,
  // the greater SHA-1 first.
  std::ranges::sort(found, std::greater{});
  std::vector<std::string> names;
  for (auto& [time, name] : found)
    names.push_back(std::move(name));
  return names;
}

std::expected<PruneResult, std::string> prune_platform_folder(
    const std::string& root, const std::string& os, const ReleaseInPlace& release,
    const std::optional<ReleaseInPlace>& stable, std::chrono::seconds grace) {
  auto sorted = sort_platform_folder(root, os, release, stable);
  if (!sorted)
    return std::unexpected(sorted.error());
  const std::string record_path = root + "/" + os + "/.retired";
  // A record that cannot be read stops the prune; taken as empty, it would restart the grace
  // period of the paths in it.
  auto record = read_retired_files(record_path);
  if (!record)
    return std::unexpected(record.error());
  const std::int64_t now = seconds_now();
  PruneResult result;
  RetiredFiles retired, kept;
  std::vector<std::string> due;
  // retired is built anew from what is doomed now, so a path that is needed again drops out of the
  // record and gets a full grace period if it is doomed later.
  for (const std::string& path : sorted->doomed) {
    const auto known = record->find(path);
    const std::int64_t since = known == record->end() ? now : known->second;
    retired.emplace(path, since);
    if (known == record->end()) {
      if (auto added = add_files(root, os, path, result.retired); !added)
        return std::unexpected(added.error());
    }
    // With a grace of 3600 and since at 1000, the path waits at 4599 and is due at 4600. A grace
    // of zero makes a path due in the very run that retires it; a clock set back lengthens the
    // wait.
    if (now - since >= grace.count()) {
      due.push_back(path);
    } else {
      kept.emplace(path, since);
      // Counts doomed paths, a folder as one, without those first retired in this run.
      if (known != record->end())
        ++result.waiting;
    }
  }
  // Recorded before anything goes, so that a prune cut short is finished by the next one and
  // a file's grace period is never restarted or skipped.
  if (retired != *record) {
    if (auto written = write_retired_files(record_path, retired); !written)
      return std::unexpected(written.error());
  }
  for (const std::string& path : sorted->temporaries) {
    if (auto removed = remove_tree(root + "/" + os + "/" + path); !removed)
      return std::unexpected(removed.error());
  }
  for (const std::string& path : due) {
    // Listed before the removal, as the names are gone with the tree.
    if (auto listed = add_files(root, os, path, result.removed); !listed)
      return std::unexpected(listed.error());
    if (auto removed = remove_tree(root + "/" + os + "/" + path); !removed)
      return std::unexpected(removed.error());
  }
  // If the prune stops before this write, the record still names removed paths; the next run does
  // not find them doomed and drops them.
  if (!due.empty()) {
    if (auto written = write_retired_files(record_path, kept); !written)
      return std::unexpected(written.error());
  }
  return result;
}

}  // namespace update_server
