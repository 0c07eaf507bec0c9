// Copying a file on macOS: a clone where the volume makes one (APFS), a copy otherwise.
#include "platform/file_clone.h"

#include <copyfile.h>
#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "shared/system.h"

namespace platform {

using shared::IoError;
using shared::IoResult;

IoResult<void> clone_file(const std::string& from, const std::string& to) {
  // Opened first, so that a link is followed and what is copied is what was checked.
  IoResult<shared::sys::FileDescriptor> source = shared::sys::open_read(from);
  if (!source) {
    return std::unexpected(source.error());
  }
  struct stat status {};
  if (fstat(source->get(), &status) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(
        IoError::custom(shared::ErrorKind::InvalidInput, "the source is not a regular file"));
  }

  // A clone shares the data blocks and carries the permission bits.
  if (fclonefileat(source->get(), AT_FDCWD, to.c_str(), 0) == 0) {
    return {};
  }
  // Volumes without clones (HFS+, network volumes) and a target on another volume get a copy.
  if (errno != ENOTSUP && errno != EXDEV) {
    return std::unexpected(IoError::last_os_error());
  }
  const int target_fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (target_fd < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  shared::sys::FileDescriptor target(target_fd);
  // Contents, then permission bits, ACL and extended attributes, as a clone would carry them.
  if (fcopyfile(source->get(), target.get(), nullptr, COPYFILE_ALL) != 0) {
    const IoError error = IoError::last_os_error();
    unlink(to.c_str());  // A partial copy must not be taken for the program.
    return std::unexpected(error);
  }
  return target.close();
}

}  // namespace platform
