#include "server/publish/release_key.h"

#include "base/quoted.h"
#include "base/small_file.h"
#include "server/folder/file_into_place.h"
#include "server/publish/publish_io.h"
#include "shared/minisign/key_id.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

bool same_key(const KeyFile& one, const KeyFile& other) {
  return one.key.key_id == other.key.key_id && one.key.key == other.key.key;
}

}  // namespace

std::expected<KeyFile, std::string> read_key_file(const std::string& path) {
  auto text = shared::read_small_file(path, small_file_limit);
  if (!text)
    return Unexpected(io_failure("public key " + shared::quoted(path), text.error()));
  const auto line_start = text->find('\n');
  std::string_view line = line_start == std::string::npos
                              ? std::string_view{}
                              : std::string_view(*text).substr(line_start + 1);
  line = line.substr(0, line.find_first_of("\r\n"));
  auto key = shared::minisign::PublicKey::parse(line);
  if (!key)
    return Unexpected("public key " + shared::quoted(path) + ": " + key.error().describe());
  return KeyFile{*key, std::move(*text)};
}

std::string key_name(const KeyFile& key) {
  return "key " + shared::minisign::key_id_text(key.key.key_id);
}

std::string folder_key_path(std::string_view os) {
  return std::string(os) + "/.public-key";
}

std::expected<std::optional<KeyFile>, std::string> read_folder_key(const std::string& root,
                                                                   std::string_view os) {
  const std::string path = root + "/" + folder_key_path(os);
  const auto there = is_present(path);
  if (!there)
    return Unexpected(there.error());
  if (!*there)
    return std::nullopt;
  auto key = read_key_file(path);
  if (!key)
    return Unexpected("the folder's key: " + key.error());
  return std::move(*key);
}

std::expected<void, std::string> write_folder_key(const std::string& root, std::string_view os,
                                                  const KeyFile& key) {
  return write_into_place(root + "/" + folder_key_path(os), std::as_bytes(std::span(key.text)),
                          0644);
}

std::expected<ReleaseKey, std::string> key_for_release(
    const std::optional<KeyFile>& folder_key, const std::optional<std::string>& key_file_given,
    bool release_signed, bool in_place_signed) {
  std::optional<KeyFile> given;
  if (key_file_given) {
    auto read = read_key_file(*key_file_given);
    if (!read)
      return Unexpected(read.error());
    given = std::move(*read);
  }
  const std::string sign_it =
      "sign it (minisign -S) and publish it with its .minisig beside it or --signature FILE";
  if (!release_signed && given)
    return Unexpected("the release has no signature to check with " +
                      shared::quoted(*key_file_given));
  if (folder_key) {
    if (!release_signed)
      return Unexpected("the folder's releases are signed with " + key_name(*folder_key) +
                        ", which every signed bootstrap checks: this one has no signature; " +
                        sign_it);
    if (given && !same_key(*given, *folder_key))
      return ReleaseKey{std::move(given), true};
    return ReleaseKey{folder_key, false};
  }
  if (!release_signed) {
    if (in_place_signed)
      return Unexpected(
          "the release in place is signed, and signed bootstraps refuse a release "
          "without a signature: " +
          sign_it + ", with --public-key");
    return ReleaseKey{};
  }
  if (!given)
    return Unexpected(
        "the folder has no key of its own yet: give --public-key FILE with this "
        "signed release, and the folder keeps it to check every later one");
  return ReleaseKey{std::move(given), true};
}

}  // namespace update_server
