/*
 * Tells from the path and the given SHA-1, without touching the disk, whether a file is a patch, a
 * signature or a release, and whether its name fixes its bytes. A patch is known by its folder and
 * the form of its name alone; for the others the SHA-1 must turn up in the path.
 */
#include "server/folder/file_role.h"

#include "base/sha1_text.h"

namespace update_server {
namespace {

using shared::is_sha1_text;

/// "<sha1>-<sha1>.zst" as the last segment of ".../patches/...".
bool is_patch_name(std::string_view folder, std::string_view name) {
  if (folder != "patches" || !name.ends_with(".zst"))
    return false;
  name.remove_suffix(4);
  // 40 digits, the dash at index 40 and 40 more digits make 81 characters.
  return name.size() == 81 && name[40] == '-' && is_sha1_text(name.substr(0, 40)) &&
         is_sha1_text(name.substr(41));
}

/// Whether one of the path's segments, or one of a segment's parts between dashes, is sha1.
bool path_names(std::string_view path, std::string_view sha1) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find_first_of("/-", start);
    if (end == std::string_view::npos)
      end = path.size();
    if (path.substr(start, end - start) == sha1)
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

FileRole file_role(std::string_view relative_path, std::string_view sha1) {
  const auto slash = relative_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  std::string_view folder = slash == std::string_view::npos ? "" : relative_path.substr(0, slash);
  // Keeps only the nearest folder: "linux/patches" becomes "patches".
  if (const auto parent = folder.rfind('/'); parent != std::string_view::npos)
    folder.remove_prefix(parent + 1);
  FileRole file;
  if (is_patch_name(folder, name)) {
    file.kind = FileRole::Kind::Patch;
    file.content_named = true;
    return file;
  }
  if (name.ends_with(".minisig"))
    file.kind = FileRole::Kind::Signature;
  // The form is checked first, as an empty sha1 would match the empty segment in
  // "linux//launcher".
  file.content_named = is_sha1_text(sha1) && path_names(relative_path, sha1);
  return file;
}

}  // namespace update_server
