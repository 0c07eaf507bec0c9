/*
 * Joins strings into the release folder's relative paths and never touches the file system. The
 * builders take os and digests as they come, so os has to pass check_platform_name beforehand.
 */
#include "server/folder/release_layout.h"

#include <algorithm>

#include "base/quoted.h"

namespace update_server {

std::expected<void, std::string> check_platform_name(std::string_view os) {
  // Compares exactly, case included: "Linux" is refused.
  if (std::ranges::find(platform_names, os) != platform_names.end())
    return {};
  return std::unexpected("not a platform a bootstrap names: " + shared::quoted(os) +
                         "; --os takes linux, macos or windows");
}

std::string signature_folder(const std::optional<std::string_view>& signature_sha1) {
  // Without a digest the fixed name keeps content_named_path from producing an empty segment.
  return signature_sha1 ? std::string(*signature_sha1) : std::string("unsigned");
}

std::string current_release_path(std::string_view os) {
  return std::string(os) + "/launcher";
}

std::string release_folder_path(std::string_view os, std::string_view sha1) {
  return std::string(os) + "/" + std::string(sha1);
}

std::string content_named_path(std::string_view os, std::string_view sha1,
                               std::string_view signature_folder) {
  // For example "linux", "ab12" and "unsigned" give "linux/ab12/unsigned/launcher".
  return release_folder_path(os, sha1) + "/" + std::string(signature_folder) + "/launcher";
}

std::string previous_folder(std::string_view os) {
  return std::string(os) + "/previous";
}

std::string patch_folder(std::string_view os) {
  return std::string(os) + "/patches";
}

std::string patch_path(std::string_view os, std::string_view from, std::string_view to) {
  // Order matters: from is the base, to the result.
  return patch_folder(os) + "/" + std::string(from) + "-" + std::string(to) + ".zst";
}

}  // namespace update_server
