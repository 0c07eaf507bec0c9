/*
 * Takes a file's version from a stat result or an open descriptor.
 */
#include "server/folder/file_version.h"

namespace update_server {

FileVersion version_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, static_cast<std::uint64_t>(status.st_size),
          platform::modification_time(status), platform::status_change_time(status)};
}

// Asks the descriptor and not a path, so the version is that of the opened file even if its name
// has since been given to another.
std::expected<FileVersion, shared::IoError> version_of(const shared::sys::FileDescriptor& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return std::unexpected(shared::IoError::last_os_error());
  return version_of(status);
}

}  // namespace update_server
