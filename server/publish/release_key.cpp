/*
 * Decides which key list a new release is checked with, and reads and writes the list that a
 * platform's folder keeps. The decision touches no folder: keys_for_release takes the list that
 * read_folder_keys found and returns the one to check with, together with the change that is left
 * for write_folder_keys to store. Refusals come back as text that tells the person publishing what
 * to do.
 */
#include "server/publish/release_key.h"

#include "base/quoted.h"
#include "server/folder/file_into_place.h"
#include "server/publish/publish_io.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

constexpr std::string_view sign_it =
    "sign it (minisign -S) and publish it with its .minisig beside it or --signature FILE";

// The folder's list, or the list given where it may take its place.
std::expected<ReleaseKeys, std::string> changed_keys(const KeyListFile& folder_keys,
                                                     std::optional<KeyListFile> given,
                                                     KeyListReplacement replacement) {
  // No list given leaves the folder's in force, marked same so that nothing is written.
  if (!given)
    return ReleaseKeys{folder_keys, std::nullopt, KeyListChange::same};
  const auto change = key_list_change(folder_keys.keys, given->keys, replacement);
  if (!change)
    return Unexpected(change.error());
  // A list that changes nothing counts as none given: the folder's own copy is returned, with no
  // earlier list beside it.
  if (*change == KeyListChange::same)
    return ReleaseKeys{folder_keys, std::nullopt, KeyListChange::same};
  return ReleaseKeys{std::move(given), folder_keys, *change};
}

}  // namespace

std::string folder_key_path(std::string_view os) {
  return std::string(os) + "/.public-key";
}

std::expected<std::optional<KeyListFile>, std::string> read_folder_keys(const std::string& root,
                                                                        std::string_view os) {
  const std::string path = root + "/" + folder_key_path(os);
  // A failed look is an error, not an absent list; taken as absent, it would let an unsigned
  // release past the folder's keys.
  const auto there = is_present(path);
  if (!there)
    return Unexpected(there.error());
  if (!*there)
    return std::nullopt;
  auto keys = read_key_list_file(path);
  if (!keys)
    return Unexpected("the folder's keys: " + keys.error());
  return std::move(*keys);
}

std::expected<void, std::string> write_folder_keys(const std::string& root, std::string_view os,
                                                   const KeyListFile& keys) {
  // The text goes out as it was read, not rebuilt from the parsed keys.
  return write_into_place(root + "/" + folder_key_path(os), std::as_bytes(std::span(keys.text)),
                          0644);
}

std::expected<ReleaseKeys, std::string> keys_for_release(
    const std::optional<KeyListFile>& folder_keys, const KeysGiven& given) {
  std::optional<KeyListFile> listed;
  if (given.key_list_file) {
    auto read = read_key_list_file(*given.key_list_file);
    if (!read)
      return Unexpected(read.error());
    listed = std::move(*read);
  }
  // This comes before the folder's state is looked at, so a list given with an unsigned release is
  // refused in every folder.
  if (!given.release_signed && listed)
    return Unexpected("the release has no signature to check with " +
                      shared::quoted(*given.key_list_file));
  // With a folder list, each path ends in this block, and whether the release in place is signed
  // no longer matters.
  if (folder_keys) {
    if (!given.release_signed)
      return Unexpected("the folder's releases are signed with its keys (" +
                        key_list_text(folder_keys->keys) +
                        "), which every signed bootstrap checks: this one has no signature; " +
                        std::string(sign_it));
    return changed_keys(*folder_keys, std::move(listed), given.replacement);
  }
  if (!given.release_signed) {
    if (given.in_place_signed)
      return Unexpected(
          "the release in place is signed, and signed bootstraps refuse a release "
          "without a signature: " +
          std::string(sign_it) + ", with --public-key");
    return ReleaseKeys{};
  }
  if (!listed)
    return Unexpected(
        "the folder has no key of its own yet: give --public-key FILE with this signed release, "
        "the list of the keys that its bootstraps were built with, and the folder keeps it to "
        "check every later one");
  // The first list has nothing to replace, so given.replacement is not consulted and before stays
  // empty.
  return ReleaseKeys{std::move(listed), std::nullopt, KeyListChange::replaced};
}

}  // namespace update_server
