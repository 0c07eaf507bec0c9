#pragma once

#include <expected>
#include <string>
#include <vector>

namespace update_server {

/// One entry of a folder, as its listing gives it; a symbolic link is not followed.
struct FolderEntry {
  std::string name;
  bool is_folder = false;
};

/// What a listing makes of an entry that is gone by the time it is looked at: removed or
/// renamed away by another program meanwhile.
enum class GoneEntry {
  Fails,    // the listing fails, as for any other entry that cannot be read
  LeftOut,  // the listing goes on without it, as if it had gone a moment before
};

/// The entries of the folder at path, none when nothing is there. Every failure to read the
/// folder, at its start or part way, is an error: a listing cut short would pass for a folder
/// that holds less.
[[nodiscard]] std::expected<std::vector<FolderEntry>, std::string> list_folder(
    const std::string& path, GoneEntry gone = GoneEntry::Fails);

/// The paths of the files at path and below, relative to path's parent and in name order: path
/// itself when it is a file.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> files_below(
    const std::string& parent, const std::string& name);

/// Removes the file, or the folder and everything in it. Nothing there is no error.
[[nodiscard]] std::expected<void, std::string> remove_tree(const std::string& path);

}  // namespace update_server
