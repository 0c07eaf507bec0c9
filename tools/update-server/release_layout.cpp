/*
 * Builds the paths by joining text alone: nothing is checked or created on disk, and a caller must
 * pass plain segments, since an empty one would give a path that ReleaseFolder::open_file refuses.
 */
#include "release_layout.h"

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

}  // namespace update_server
