// Linux: a reflink clone (FICLONE) where the file system supports it, else an in-kernel
// copy, else plain reads and writes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/system.h"
#include "platform/file_clone.h"

namespace platform {
namespace {

using shared::IoError;
using shared::IoResult;
using shared::sys::FileDescriptor;

IoResult<void> copy_with_reads(const FileDescriptor& from, const FileDescriptor& to) {
  std::array<std::byte, 64 * 1024> buffer;
  for (;;) {
    const ssize_t count = ::read(from.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (count == 0)
      return {};
    auto written =
        shared::sys::write_all(to, std::span(buffer.data(), static_cast<std::size_t>(count)));
    if (!written)
      return written;
  }
}

IoResult<void> copy_contents(const FileDescriptor& from, const FileDescriptor& to) {
  if (::ioctl(to.get(), FICLONE, from.get()) == 0)
    return {};
  for (bool first = true;; first = false) {
    const ssize_t count = ::copy_file_range(from.get(), nullptr, to.get(), nullptr, 1 << 30, 0);
    if (count == 0)
      return {};
    if (count > 0)
      continue;
    if (errno == EINTR)
      continue;
    // Not supported between these files: fall back, unless bytes were already copied.
    if (first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      return copy_with_reads(from, to);
    }
    return std::unexpected(IoError::last_os_error());
  }
}

}  // namespace

IoResult<void> clone_file(const std::string& from, const std::string& to) {
  auto source = shared::sys::open_read(from);
  if (!source)
    return std::unexpected(source.error());
  struct stat info;
  if (::fstat(source->get(), &info) != 0)
    return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        IoError::custom(shared::ErrorKind::InvalidInput, "the source path is not a regular file"));
  }
  const mode_t mode = info.st_mode & 07777;
  IoResult<FileDescriptor> created = shared::sys::create_new(to, mode);
  if (!created)
    return std::unexpected(created.error());
  FileDescriptor target = std::move(*created);
  // The umask narrowed the mode at creation; the copy keeps the source's bits.
  if (::fchmod(target.get(), mode) != 0)
    return std::unexpected(IoError::last_os_error());
  auto copied = copy_contents(*source, target);
  if (!copied)
    return copied;
  return target.close();
}

}  // namespace platform
