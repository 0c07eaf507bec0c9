// macOS: a clone where the volume makes one (APFS), else a copy by the system's copyfile.
#include "platform/file_clone.h"

#include <copyfile.h>
#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "base/system.h"

namespace platform {

using shared::IoError;
using shared::IoResult;

IoResult<void> clone_file(const std::string& from, const std::string& to) {
  // Opened first, so that a link is followed and what is copied is what was checked.
  IoResult<shared::sys::FileDescriptor> source = shared::sys::open_read(from);
  if (!source) {
    return std::unexpected(source.error());
  }
  struct stat info {};
  if (fstat(source->get(), &info) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        IoError::custom(shared::ErrorKind::InvalidInput, "the source path is not a regular file"));
  }

  // A clone shares the data blocks and carries the permission bits.
  if (fclonefileat(source->get(), AT_FDCWD, to.c_str(), 0) == 0) {
    return {};
  }
  // A volume without clones (HFS+, a network volume) or a target on another volume: copy
  // instead.
  if (errno != ENOTSUP && errno != EXDEV) {
    return std::unexpected(IoError::last_os_error());
  }
  IoResult<shared::sys::FileDescriptor> created = shared::sys::create_new(to, info.st_mode & 07777);
  if (!created) {
    return std::unexpected(created.error());
  }
  shared::sys::FileDescriptor target = std::move(*created);
  // The contents, then the permission bits (which the umask narrowed at creation), the ACL and
  // the extended attributes, as a clone would carry them.
  if (fcopyfile(source->get(), target.get(), nullptr, COPYFILE_ALL) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return target.close();
}

}  // namespace platform
