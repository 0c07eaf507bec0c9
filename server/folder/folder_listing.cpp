/*
 * Lists folders, collects the files below a path and removes trees, with failures returned as
 * text. files_below and remove_tree both recurse over list_folder, and both look at a path without
 * following a symbolic link, so a link counts as a file and what it points to is left alone.
 */
#include "server/folder/folder_listing.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/quoted.h"

namespace update_server {
namespace {

namespace fs = std::filesystem;

std::string failure(const std::string& what, const std::string& path,
                    const std::error_code& error) {
  return what + " " + shared::quoted(path) + ": " + error.message();
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::string> list_folder(const std::string& path,
                                                                 GoneEntry gone) {
  std::vector<FolderEntry> entries;
  std::error_code error;
  fs::directory_iterator entry(path, error);
  if (error == std::errc::no_such_file_or_directory)
    return entries;
  // The increment that takes an error code: the operator throws when a read fails.
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    const fs::file_status status = entry->symlink_status(error);
    // A vanished entry is passed over only when the caller asked for that; otherwise it ends the
    // listing like any other error.
    if (error == std::errc::no_such_file_or_directory && gone == GoneEntry::LeftOut) {
      error.clear();
      continue;
    }
    if (error)
      return std::unexpected(failure("reading", entry->path().string(), error));
    entries.push_back({entry->path().filename().string(), fs::is_directory(status)});
  }
  // A failed increment also moves the iterator to the end, so only the error code tells a listing
  // cut short from a complete one.
  if (error)
    return std::unexpected(failure("listing", path, error));
  // The file system gives entries in no set order.
  std::ranges::sort(entries, {}, &FolderEntry::name);
  return entries;
}

std::expected<std::vector<std::string>, std::string> files_below(const std::string& parent,
                                                                 const std::string& name) {
  const std::string path = parent + "/" + name;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(failure("reading", path, error));
  // A file or a link yields its own name, and a path with nothing there yields an empty list.
  if (!fs::is_directory(status))
    return fs::exists(status) ? std::vector<std::string>{name} : std::vector<std::string>{};
  auto entries = list_folder(path);
  if (!entries)
    return std::unexpected(entries.error());
  std::vector<std::string> files;
  for (const FolderEntry& entry : *entries) {
    auto below = files_below(path, entry.name);
    if (!below)
      return below;
    // Each level puts its own name in front: "launcher" becomes "ab/launcher" and then
    // "linux/ab/launcher". Names are ordered level by level, so "a/x" comes before "a.b".
    for (std::string& file : *below)
      files.push_back(name + "/" + std::move(file));
  }
  return files;
}

std::expected<void, std::string> remove_tree(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error == std::errc::no_such_file_or_directory)
    return {};
  if (error)
    return std::unexpected(failure("reading", path, error));
  if (fs::is_directory(status)) {
    auto entries = list_folder(path);
    if (!entries)
      return std::unexpected(entries.error());
    // The contents go first, because fs::remove takes only an empty folder. The first failure
    // stops the work, and what was removed by then stays removed.
    for (const FolderEntry& entry : *entries) {
      if (auto removed = remove_tree(path + "/" + entry.name); !removed)
        return removed;
    }
  }
  // remove also returns false when nothing is there any more, which is no failure; only the error
  // code tells the two apart.
  if (!fs::remove(path, error) && error)
    return std::unexpected(failure("removing", path, error));
  return {};
}

}  // namespace update_server
