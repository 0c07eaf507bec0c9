#include "base/instance_lock.h"

namespace shared {

IoResult<InstanceLock> InstanceLock::take(const std::string& path) {
  // A symbolic link at the name is refused, never followed: it would have the lock taken on,
  // or a file created at, a place of someone else's choosing.
  IoResult<sys::FileDescriptor> file = sys::open_read_no_follow(path);
  if (!file && file.error().kind() == ErrorKind::NotFound)
    file = sys::open_write_no_follow(path, 0666);
  if (!file)
    return std::unexpected(file.error());
  const IoResult<void> locked = sys::try_lock_exclusive(*file);
  const bool held_elsewhere = !locked && locked.error().kind() == ErrorKind::WouldBlock;
  return InstanceLock(std::move(*file), !held_elsewhere);
}

}  // namespace shared
