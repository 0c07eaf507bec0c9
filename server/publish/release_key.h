#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/minisign/public_key.h"

namespace update_server {

/// A minisign public key as its file holds it: a comment line, then the key in base64.
struct KeyFile {
  shared::minisign::PublicKey key;
  std::string text;
};

/// The key file at path.
[[nodiscard]] std::expected<KeyFile, std::string> read_key_file(const std::string& path);

/// The key id as minisign shows it: "key 1A2B3C4D5E6F7081".
std::string key_name(const KeyFile& key);

/// Where a platform's folder keeps the public key its signed releases are published with:
/// "<os>/.public-key", a copy of the minisign public key file given with its first signed
/// release.
std::string folder_key_path(std::string_view os);

/// The folder's key; none when it has none.
[[nodiscard]] std::expected<std::optional<KeyFile>, std::string> read_folder_key(
    const std::string& root, std::string_view os);

/// Writes the folder's key into place whole.
[[nodiscard]] std::expected<void, std::string> write_folder_key(const std::string& root,
                                                                std::string_view os,
                                                                const KeyFile& key);

/// The key a new release is checked with, and whether the folder's key changes to it.
struct ReleaseKey {
  std::optional<KeyFile> key;  // none: an unsigned release into a folder of unsigned ones
  bool record = false;
};

/// Which key checks a new release, so that one forgotten --public-key never puts an unsigned
/// file, or one signed by another key, over signed releases. The folder's key once it has one:
/// an unsigned release is refused, a signed one is checked with it, and a key given that is
/// another one changes it (the release must verify with that one). Without a folder key, the
/// first signed release must come with --public-key, which the folder keeps from then on; an
/// unsigned release over a signed one in place is refused; a folder that has only ever been
/// unsigned goes on as before.
[[nodiscard]] std::expected<ReleaseKey, std::string> key_for_release(
    const std::optional<KeyFile>& folder_key, const std::optional<std::string>& key_file_given,
    bool release_signed, bool in_place_signed);

}  // namespace update_server
