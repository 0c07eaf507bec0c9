// Linux: the nanosecond file times are st_mtim and st_ctim.
#include "platform/file_times.h"

namespace platform {

FileTime modification_time(const struct stat& status) {
  return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

FileTime status_change_time(const struct stat& status) {
  return {status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

}  // namespace platform
