#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shared/minisign/key_list.h"
#include "shared/minisign/public_key.h"

namespace update_server {

/// The ordered list of keys that a vendor gives publish with --public-key, in a file: the
/// base64 line of each key's minisign public key (the second line of its .pub file), in the
/// order of their generations, one a line or several on a line separated by spaces or tabs
/// (BOOTSTRAP_UPDATE_PUBLIC_KEY's form). Empty lines and lines that begin with "#" or with
/// "untrusted comment:" (a .pub file's first line) are passed over, so .pub files put one after
/// another are a list, and one .pub file is a list of one key. An error names the line.
[[nodiscard]] std::expected<shared::minisign::KeyList, std::string> parse_key_list(
    std::string_view text);

/// A key list as its file holds it.
struct KeyListFile {
  shared::minisign::KeyList keys;
  std::string text;
};

/// The key list file at path.
[[nodiscard]] std::expected<KeyListFile, std::string> read_key_list_file(const std::string& path);

/// The key id as minisign shows it: "key 1A2B3C4D5E6F7081".
std::string key_name(const shared::minisign::PublicKey& key);

/// The list as people read it: "generation 1: key 1A2B…, generation 2: key 3C4D…".
std::string key_list_text(const shared::minisign::KeyList& keys);

}  // namespace update_server
