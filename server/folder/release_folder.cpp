/*
 * Opens files of one folder for reading and refuses whatever is not a release file in it.
 * ReleaseFolder::open resolves the root once; open_file then checks the path as asked for,
 * resolves its links and checks the result again, as a link may lead to a place the plain path
 * does not show. The root has to be in resolved form, because the resolved paths are compared with
 * it as text.
 */
#include "server/folder/release_folder.h"

#include <filesystem>
#include <system_error>

#include "base/quoted.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<Refusal>;

/// The path with every symbolic link, "." and ".." resolved, or the reason it has none.
std::expected<std::string, std::string> canonical(const std::string& path) {
  std::error_code error;
  const auto resolved = std::filesystem::canonical(path, error);
  if (error)
    return std::unexpected(error.message());
  return resolved.string();
}

// The length 2 is given because the set holds a NUL, at which a plain literal would end.
bool is_plain_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

// An empty segment is not plain, so an empty path, a leading or trailing slash and
// "linux//launcher" are all refused.
bool is_plain_relative_path(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // In the last segment slash is npos; the count is then far too large, and substr cuts it to
    // what is left.
    if (!is_plain_segment(path.substr(start, slash - start)))
      return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

/// A name that begins with a dot is none of the releases': the publish command's lock and its
/// files still being written are named so.
bool has_hidden_segment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    if (path.substr(start).starts_with('.'))
      return true;
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      return false;
    start = slash + 1;
  }
  return false;
}

}  // namespace

std::expected<ReleaseFolder, std::string> ReleaseFolder::open(const std::string& path) {
  auto root = canonical(path);
  if (!root)
    return std::unexpected("release folder " + shared::quoted(path) + ": " + root.error());
  std::error_code error;
  // An error while looking gives false too, and so the same message.
  if (!std::filesystem::is_directory(*root, error)) {
    return std::unexpected("release folder " + shared::quoted(path) + " is not a directory");
  }
  return ReleaseFolder(std::move(*root));
}

std::expected<shared::sys::FileDescriptor, Refusal> ReleaseFolder::open_file(
    std::string_view relative_path) const {
  if (!is_plain_relative_path(relative_path)) {
    return Unexpected(Refusal{Refusal::Reason::InvalidPath,
                              "path not allowed: " + shared::quoted(relative_path)});
  }
  const auto not_served = [&] {
    return Unexpected(
        Refusal{Refusal::Reason::NotFound, "not a release file: " + shared::quoted(relative_path)});
  };
  // Tested before the disk is touched, so the answer is the same whether or not the hidden file
  // exists.
  if (has_hidden_segment(relative_path))
    return not_served();
  const auto resolved = canonical(root_ + "/" + std::string(relative_path));
  if (!resolved) {
    return Unexpected(
        Refusal{Refusal::Reason::NotFound,
                "no release file " + shared::quoted(relative_path) + ": " + resolved.error()});
  }
  // The slash is part of the comparison so that a root "/srv/rel" does not match
  // "/srv/release/launcher". The root "/" already ends in one, and "//" would match no resolved
  // path.
  if (!resolved->starts_with(root_ == "/" ? root_ : root_ + "/")) {
    return Unexpected(Refusal{Refusal::Reason::Outside,
                              shared::quoted(relative_path) + " leads outside the release folder"});
  }
  // Nor through a link to one.
  if (has_hidden_segment(std::string_view(*resolved).substr(root_.size())))
    return not_served();
  // Only regular files: opening a FIFO would block the handler, a directory is no release.
  if (!shared::sys::is_regular_file(*resolved)) {
    return Unexpected(Refusal{Refusal::Reason::NotFound,
                              shared::quoted(relative_path) + " is not a regular file"});
  }
  // Opens the resolved path, the one that was checked above, and not the path as it was asked for.
  auto file = shared::sys::open_read(*resolved);
  if (!file) {
    return Unexpected(
        Refusal{Refusal::Reason::NotFound,
                "cannot open " + shared::quoted(relative_path) + ": " + file.error().reason()});
  }
  return std::move(*file);
}

}  // namespace update_server
