#include "shared/instance_lock.h"

namespace shared {

IoResult<InstanceLock> InstanceLock::take(const std::string& path) {
  IoResult<sys::FileDescriptor> file =
      sys::exists(path) ? sys::open_read(path) : sys::open_write(path, 0666);
  if (!file)
    return std::unexpected(file.error());
  const IoResult<void> locked = sys::try_lock_exclusive(*file);
  const bool held_elsewhere = !locked && locked.error().kind() == ErrorKind::WouldBlock;
  return InstanceLock(std::move(*file), !held_elsewhere);
}

}  // namespace shared
