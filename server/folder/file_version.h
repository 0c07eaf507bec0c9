#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "base/io_error.h"
#include "base/system.h"
#include "platform/file_times.h"

namespace update_server {

/// One version of a file as the file system shows it. A rename into place, a rewrite or a
/// touch each give a new version; the status change time cannot be set back by any program.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  platform::FileTime modified;
  platform::FileTime changed;
  bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const struct stat& status);
[[nodiscard]] std::expected<FileVersion, shared::IoError> version_of(
    const shared::sys::FileDescriptor& file);

}  // namespace update_server
