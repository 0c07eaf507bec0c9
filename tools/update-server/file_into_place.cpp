/*
 * Replaces a file as a whole: the bytes go to a hidden sibling, which takes the target's name only
 * after write, sync and close have succeeded.
 */
#include "file_into_place.h"

#include <filesystem>

#include "base/quoted.h"
#include "base/system.h"

namespace update_server {

// For "/srv/linux/launcher" this gives "/srv/linux/.launcher.new": the same folder, since a rename
// cannot cross file systems.
std::string temporary_beside(const std::string& target) {
  const std::filesystem::path path(target);
  return path.parent_path() / ("." + path.filename().string() + ".new");
}

std::expected<void, std::string> write_into_place(const std::string& target,
                                                  std::span<const std::byte> bytes, mode_t mode) {
  const std::string temporary = temporary_beside(target);
  auto file = shared::sys::open_write(temporary, mode);
  shared::IoResult<void> written =
      file ? shared::sys::write_all(*file, bytes) : std::unexpected(file.error());
  if (written)
    written = shared::sys::sync(*file);
  if (written)
    written = file->close();
  if (written)
    written = shared::sys::rename(temporary, target);
  // A failed open arrives here too. The removal's own result is dropped, so the caller gets the
  // first error.
  if (!written) {
    (void)shared::sys::remove_file(temporary);
    return std::unexpected("writing " + shared::quoted(target) + ": " + written.error().describe());
  }
  return {};
}

}  // namespace update_server
