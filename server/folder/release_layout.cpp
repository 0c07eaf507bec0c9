#include "server/folder/release_layout.h"

namespace update_server {

std::string signature_folder(const std::optional<std::string_view>& signature_sha1) {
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
  return release_folder_path(os, sha1) + "/" + std::string(signature_folder) + "/launcher";
}

std::string previous_folder(std::string_view os) {
  return std::string(os) + "/previous";
}

std::string patch_folder(std::string_view os) {
  return std::string(os) + "/patches";
}

std::string patch_path(std::string_view os, std::string_view from, std::string_view to) {
  return patch_folder(os) + "/" + std::string(from) + "-" + std::string(to) + ".zst";
}

}  // namespace update_server
