// macOS: the nanosecond file times are st_mtimespec and st_ctimespec.
#include "platform/file_times.h"

namespace platform {

FileTime modification_time(const struct stat& status) {
  return {status.st_mtimespec.tv_sec, status.st_mtimespec.tv_nsec};
}

FileTime status_change_time(const struct stat& status) {
  return {status.st_ctimespec.tv_sec, status.st_ctimespec.tv_nsec};
}

}  // namespace platform
