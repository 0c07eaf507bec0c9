#include "shared/instance_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace shared {

IoResult<InstanceLock> InstanceLock::take(const std::string& path) {
  // A symbolic link at the name is refused, never followed: it would have the lock taken on,
  // or a file created at, a place of someone else's choosing.
  IoResult<sys::FileDescriptor> file = sys::open_read_no_follow(path);
  if (!file && file.error().kind() == ErrorKind::NotFound)
    file = sys::open_write_no_follow(path, 0666);
  if (!file)
    return std::unexpected(file.error());
  const bool held_elsewhere = ::flock(file->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  return InstanceLock(std::move(*file), !held_elsewhere);
}

}  // namespace shared
