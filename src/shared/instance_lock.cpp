#include "shared/instance_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace shared {

IoResult<InstanceLock> InstanceLock::take(const std::string& path) {
  IoResult<sys::FileDescriptor> file =
      sys::exists(path) ? sys::open_read(path) : sys::open_write(path, 0666);
  if (!file)
    return std::unexpected(file.error());
  const bool held_elsewhere = ::flock(file->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  return InstanceLock(std::move(*file), !held_elsewhere);
}

}  // namespace shared
