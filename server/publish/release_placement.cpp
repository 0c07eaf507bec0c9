/*
 * Puts a release on disk in two stages and can undo the first. put_under_its_name fills the folder
 * named by content and notes each new path in written, which remove_written later walks backwards.
 * put_in_place then points the mutable names at that content, so it relies on the named launcher
 * being there already, and mutable_names_hold tells whether this has been done. Final names are
 * filled by a rename or a whole-file write, so an interrupted run can be taken up again.
 */
#include "server/publish/release_placement.h"

#include <unistd.h>

#include <optional>
#include <ranges>

#include "base/quoted.h"
#include "base/small_file.h"
#include "base/system.h"
#include "server/folder/file_into_place.h"
#include "server/folder/folder_listing.h"
#include "server/folder/release_layout.h"
#include "server/publish/publish_io.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

// Adds the path below root to written when nothing is there yet: it is about to be made.
std::expected<void, std::string> note_if_new(const std::string& root, const std::string& path,
                                             WrittenPaths& written) {
  const auto there = is_present(root + "/" + path);
  if (!there)
    return Unexpected(there.error());
  if (!*there)
    written.push_back(path);
  return {};
}

// Whether the file is there; if not, it is noted as about to be written.
std::expected<bool, std::string> there_or_noted(const std::string& root, const std::string& path,
                                                WrittenPaths& written) {
  // A longer list means the path was absent and has just been noted: with two paths before, a
  // missing file makes three and the answer is false.
  const std::size_t before = written.size();
  if (auto noted = note_if_new(root, path, written); !noted)
    return Unexpected(noted.error());
  return written.size() == before;
}

// The signature beside the launcher in place as it is now; none when there is none.
std::expected<std::optional<std::string>, std::string> signature_now(const std::string& path) {
  auto text = shared::read_small_file(path, small_file_limit);
  // Only a missing file means unsigned. Any other read error stops the caller before it overwrites
  // a signature it could not put back.
  if (!text && text.error().kind() == shared::ErrorKind::NotFound)
    return std::nullopt;
  if (!text)
    return Unexpected(io_failure("the signature in place " + shared::quoted(path), text.error()));
  return std::move(*text);
}

// The signature beside the launcher in place: the one given, or none.
std::expected<void, std::string> place_signature(const std::string& path,
                                                 const std::optional<std::string>& signature) {
  if (signature)
    return write_into_place(path, std::as_bytes(std::span(*signature)), 0644);
  if (auto removed = shared::sys::remove_if_present(path); !removed)
    return Unexpected(io_failure("removing " + shared::quoted(path), removed.error()));
  return {};
}

// The launcher in place: a second name for the file in its folder, so the bytes are not
// written again. The link is made new at the temporary name, never through what is there.
std::expected<void, std::string> place_launcher(const std::string& current,
                                                const std::string& named,
                                                std::span<const std::byte> bytes) {
  const std::string temporary = temporary_beside(current);
  if (auto removed = shared::sys::remove_if_present(temporary); !removed)
    return Unexpected(io_failure("removing " + shared::quoted(temporary), removed.error()));
  // Where no hard link can be made, as on a file system without them, the bytes are written out
  // instead, executable like the release.
  if (::link(named.c_str(), temporary.c_str()) != 0)
    return write_into_place(current, bytes, 0755);
  // The rename swaps the name in one step, so someone opening the launcher gets the old file or
  // the new one, with no moment when it is missing.
  if (auto renamed = shared::sys::rename(temporary, current); !renamed) {
    (void)shared::sys::remove_file(temporary);
    return Unexpected(io_failure("renaming the release into place, " + shared::quoted(temporary) +
                                     " to " + shared::quoted(current),
                                 renamed.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> put_under_its_name(const std::string& root, const std::string& os,
                                                    NewRelease& release, WrittenPaths& written,
                                                    PublishedUrls& urls) {
  const std::string folder = release_folder_path(os, release.copy.sha1());
  const std::string signed_folder = folder + "/" + release.signature_folder;
  const std::string named = signed_folder + "/launcher";
  // Both folders are noted before make_folder runs, since afterwards they would look as if they
  // had been there already. The outer one comes first, so that undoing in reverse reaches it last.
  for (const std::string* made : {&folder, &signed_folder}) {
    if (auto noted = note_if_new(root, *made, written); !noted)
      return noted;
  }
  if (auto made = make_folder(root + "/" + signed_folder); !made)
    return made;
  // The signature goes in before the launcher, so a launcher found under its name already has its
  // signature beside it. A run cut short between the two leaves a signature alone, and the next
  // one adds the launcher.
  if (release.signature) {
    const auto there = there_or_noted(root, named + ".minisig", written);
    if (!there)
      return Unexpected(there.error());
    if (!*there) {
      if (auto put = write_into_place(root + "/" + named + ".minisig",
                                      std::as_bytes(std::span(*release.signature)), 0644);
          !put)
        return put;
    }
  }
  const auto there = there_or_noted(root, named, written);
  if (!there)
    return Unexpected(there.error());
  if (!*there) {
    if (auto placed = release.copy.place(root + "/" + named); !placed)
      return placed;
  }
  // Listed even when both files were already there: the run that put them there may have ended
  // before it told their URLs.
  urls.added.push_back(url_path(named));
  if (release.signature)
    urls.added.push_back(url_path(named + ".minisig"));
  return {};
}

std::expected<void, std::string> put_in_place(const std::string& root, const std::string& os,
                                              const NewRelease& release, PublishedUrls& urls) {
  const std::string current = root + "/" + current_release_path(os);
  const std::string signature_path = current + ".minisig";
  // Kept in memory for the way back, because the next step overwrites or removes the signature on
  // disk.
  const auto before = signature_now(signature_path);
  if (!before)
    return Unexpected(before.error());
  if (auto placed = place_signature(signature_path, release.signature); !placed)
    return placed;
  const std::string named =
      root + "/" + content_named_path(os, release.copy.sha1(), release.signature_folder);
  if (auto placed = place_launcher(current, named, release.copy.bytes()); !placed) {
    // An empty before makes place_signature remove the new signature, so a release that was
    // unsigned is unsigned again. If this fails too, the error carries both reasons, as the
    // launcher in place is then left beside the wrong signature.
    if (auto restored = place_signature(signature_path, *before); !restored)
      return Unexpected(placed.error() +
                        "; and putting the signature in place back: " + restored.error());
    return placed;
  }
  // Both names are listed even for an unsigned release, because its signature may just have been
  // taken away and a cached copy would be out of date.
  urls.changed.push_back(url_path(current_release_path(os)));
  urls.changed.push_back(url_path(current_release_path(os) + ".minisig"));
  return {};
}

bool mutable_names_hold(const std::string& root, const std::string& os, const NewRelease& release) {
  const std::string current = root + "/" + current_release_path(os);
  const std::string named =
      root + "/" + content_named_path(os, release.copy.sha1(), release.signature_folder);
  // Compares the files behind the two names, not their bytes, which fits the link that
  // place_launcher makes.
  if (!shared::sys::is_same_file(current, named))
    return false;
  auto signature = shared::read_small_file(current + ".minisig", small_file_limit);
  // For an unsigned release only a missing signature file counts. One that exists, or cannot be
  // read, gives false, and so does a failed read for a signed release.
  if (!release.signature)
    return !signature && signature.error().kind() == shared::ErrorKind::NotFound;
  return signature && *signature == *release.signature;
}

std::expected<void, std::string> remove_written(const std::string& root,
                                                const WrittenPaths& written) {
  // Newest first means contents before their folders: the launcher, its signature, the signature's
  // folder, then the release's. The first failure ends the walk and leaves the older paths where
  // they are.
  for (const std::string& path : std::views::reverse(written)) {
    if (auto removed = remove_tree(root + "/" + path); !removed)
      return Unexpected("removing what this run wrote: " + removed.error());
  }
  return {};
}

}  // namespace update_server
