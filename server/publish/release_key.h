#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/publish/key_list_change.h"
#include "server/publish/key_list_file.h"

namespace update_server {

/// Where a platform's folder keeps the ordered list of keys its signed releases are published
/// with: "<os>/.public-key", a copy of the key list file given with its first signed release,
/// or with the release that changed the list (a single minisign .pub file, as a folder kept
/// before key lists, is a list of one key).
std::string folder_key_path(std::string_view os);

/// The folder's key list; none when it has none.
[[nodiscard]] std::expected<std::optional<KeyListFile>, std::string> read_folder_keys(
    const std::string& root, std::string_view os);

/// Writes the folder's key list into place whole.
[[nodiscard]] std::expected<void, std::string> write_folder_keys(const std::string& root,
                                                                 std::string_view os,
                                                                 const KeyListFile& keys);

/// The keys a new release is checked with, and how the folder's list changes to them.
struct ReleaseKeys {
  std::optional<KeyListFile> keys;    // none: an unsigned release into a folder of unsigned ones
  std::optional<KeyListFile> before;  // the folder's list, when it changes; none: it had none
  KeyListChange change = KeyListChange::same;  // same: nothing to write; the first: replaced
};

/// What publish is given about keys: the list file and whether it may replace the folder's, and
/// whether the new release and the release in place are signed.
struct KeysGiven {
  std::optional<std::string> key_list_file;
  KeyListReplacement replacement = KeyListReplacement::refused;
  bool release_signed = false;
  bool in_place_signed = false;
};

/// Which keys check a new release, so that one forgotten --public-key never puts an unsigned
/// file, or one signed by another key, over signed releases. The folder's list once it has
/// one: an unsigned release is refused, a signed one is checked with it, and a list given
/// changes it as key_list_change allows (the release must verify with that one). Without a
/// folder list, the first signed release must come with --public-key, which the folder keeps
/// from then on; an unsigned release over a signed one in place is refused; a folder that has
/// only ever been unsigned goes on as before.
[[nodiscard]] std::expected<ReleaseKeys, std::string> keys_for_release(
    const std::optional<KeyListFile>& folder_keys, const KeysGiven& given);

}  // namespace update_server
