#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>

namespace platform {

/// A file time to the nanosecond, as the file system keeps it.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

/// When the file's contents were last written (st_mtime with its nanoseconds).
FileTime modification_time(const struct stat& status);
/// When the file's contents or attributes last changed; no program can set it back.
FileTime status_change_time(const struct stat& status);

}  // namespace platform
