/*
 * Keeps a number in a small file that commands raise and servers watch, both through shared
 * mappings of the same 8 bytes. raise_change_count opens or makes the file, gives it its size and
 * adds one atomically; ChangeCount::map gives a read-only view that lasts as long as the object. A
 * mapping stays with the file it was made from even when the name comes to hold another, so
 * ChangeCount keeps the device and inode for is_in to compare.
 */
#include "server/folder/change_count.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/io_error.h"
#include "base/quoted.h"
#include "base/system.h"

namespace update_server {
namespace {

constexpr off_t count_size = sizeof(std::uint64_t);

std::string count_path(const std::string& root) {
  return root + "/" + std::string(change_count_name);
}

// Takes the reason from the last system error, so it has to be called right after the call that
// failed.
std::string failure(const std::string& path, std::string_view doing) {
  return "the change count " + shared::quoted(path) + ": " + std::string(doing) + ": " +
         shared::IoError::last_os_error().describe();
}

// The count's file opened for writing; made, readable by every server, where there is none.
std::expected<shared::sys::FileDescriptor, std::string> open_for_raising(const std::string& path) {
  // Opened for reading as well, because a shared writable mapping needs both. A symbolic link
  // under this name makes the open fail.
  int file = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0 && errno == ENOENT) {
    file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The umask narrows the mode given to open: under 077 the file would end up 0600, and a server
    // of another account could not read it.
    if (file >= 0 && ::fchmod(file, 0644) != 0) {
      // Owns the descriptor, so that this early return closes it.
      shared::sys::FileDescriptor made(file);
      return std::unexpected(failure(path, "setting its mode"));
    }
    // Another command made it a moment ago.
    if (file < 0 && errno == EEXIST)
      file = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (file < 0)
    return std::unexpected(failure(path, "opening it"));
  return shared::sys::FileDescriptor(file);
}

}  // namespace

std::expected<void, std::string> raise_change_count(const std::string& root) {
  const std::string path = count_path(root);
  auto file = open_for_raising(path);
  if (!file)
    return std::unexpected(file.error());
  struct stat status {};
  if (::fstat(file->get(), &status) != 0)
    return std::unexpected(failure(path, "its status"));
  if (!S_ISREG(status.st_mode))
    return std::unexpected("the change count " + shared::quoted(path) + " is not a regular file");
  // Made a moment ago, by this command or another: given its size, which is never undone.
  if (status.st_size < count_size && ::ftruncate(file->get(), count_size) != 0)
    return std::unexpected(failure(path, "giving it its size"));
  void* mapped = ::mmap(nullptr, count_size, PROT_READ | PROT_WRITE, MAP_SHARED, file->get(), 0);
  if (mapped == MAP_FAILED)
    return std::unexpected(failure(path, "mapping it"));
  // Through the mapping every server shares, after every change this command made.
  __atomic_add_fetch(static_cast<std::uint64_t*>(mapped), 1, __ATOMIC_SEQ_CST);
  ::munmap(mapped, count_size);
  return {};
}

std::expected<std::optional<ChangeCount>, std::string> ChangeCount::map(const std::string& root) {
  const std::string path = count_path(root);
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // No file is an ordinary state, before the first count is raised; any other failure to open is
  // an error.
  if (opened < 0 && errno == ENOENT)
    return std::nullopt;
  if (opened < 0)
    return std::unexpected(failure(path, "opening it"));
  const shared::sys::FileDescriptor file(opened);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return std::unexpected(failure(path, "its status"));
  if (!S_ISREG(status.st_mode))
    return std::unexpected("the change count " + shared::quoted(path) + " is not a regular file");
  // A command is making it: it is there whole at the end of that command.
  if (status.st_size < count_size)
    return std::nullopt;
  // The size is checked before this because reading the mapping of an empty file would raise
  // SIGBUS. The mapping stays valid after the descriptor is closed on return.
  void* mapped = ::mmap(nullptr, count_size, PROT_READ, MAP_SHARED, file.get(), 0);
  if (mapped == MAP_FAILED)
    return std::unexpected(failure(path, "mapping it"));
  return ChangeCount(static_cast<const std::uint64_t*>(mapped), status.st_dev, status.st_ino);
}

// The source is left without a mapping, so its destructor unmaps nothing; now() must not be called
// on it any more.
ChangeCount::ChangeCount(ChangeCount&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)), device_(other.device_), inode_(other.inode_) {}

// Swaps, so the mapping held until now passes to other and is unmapped with it; assigning an
// object to itself changes nothing.
ChangeCount& ChangeCount::operator=(ChangeCount&& other) noexcept {
  std::swap(value_, other.value_);
  std::swap(device_, other.device_);
  std::swap(inode_, other.inode_);
  return *this;
}

ChangeCount::~ChangeCount() {
  if (value_ != nullptr)
    ::munmap(const_cast<std::uint64_t*>(value_), count_size);
}

// Looks at the name itself without following a link, as map does. A file that is gone or cannot be
// looked at counts as not in the folder.
bool ChangeCount::is_in(const std::string& root) const {
  struct stat status {};
  return ::lstat(count_path(root).c_str(), &status) == 0 && status.st_dev == device_ &&
         status.st_ino == inode_;
}

}  // namespace update_server
