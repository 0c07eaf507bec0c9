#include "release_layout.h"

#include <algorithm>

namespace update_server {

std::string current_release_path(std::string_view os) {
  return std::string(os) + "/launcher";
}

std::string content_named_path(std::string_view os, std::string_view sha1) {
  return std::string(os) + "/" + std::string(sha1) + "/launcher";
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

bool is_sha1_name(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace update_server
