// Linux: inotify on each folder, an eventfd to wake the waiting thread; statfs names the
// file systems that other machines write to.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/folder_watcher.h"

namespace platform {
namespace {

// What changes a folder's entries or their contents, and the folder itself going. A file is
// reported once its writer closes it, not at each write of a large copy.
constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

struct RemoteFileSystem {
  decltype(statfs::f_type) magic;
  const char* name;
};

// From the kernel's include/uapi/linux/magic.h and the file systems' own sources.
constexpr std::array<RemoteFileSystem, 12> remote_file_systems = {{
    {0x6969, "NFS"},
    {0x517B, "SMB"},
    {static_cast<decltype(statfs::f_type)>(0xFF534D42), "CIFS"},
    {static_cast<decltype(statfs::f_type)>(0xFE534D42), "SMB2"},
    {0x65735546, "FUSE"},
    {0x01021997, "9P"},
    {0x00C36400, "Ceph"},
    {0x5346414F, "AFS"},
    {0x73757245, "Coda"},
    {0x01161970, "GFS2"},
    {0x7461636F, "OCFS2"},
    {0x0BD00BD0, "Lustre"},
}};

/// Whether the notifications read tell of a change. A watch taken away, by forget_all or with
/// its folder, says so once more (IN_IGNORED): that alone is none.
bool tell_of_a_change(const char* events, std::size_t size) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event event{};
    std::memcpy(&event, events + at, sizeof event);
    if ((event.mask & ~IN_IGNORED) != 0)
      return true;
    at += sizeof event + event.len;
  }
  return false;
}

}  // namespace

struct FolderWatcher::Watched {
  int descriptor;
};

std::optional<std::string> unwatched_because(const std::string& path) {
  struct statfs status {};
  if (::statfs(path.c_str(), &status) != 0)
    return "its file system cannot be told: " + shared::IoError::last_os_error().describe();
  for (const RemoteFileSystem& remote : remote_file_systems) {
    if (status.f_type == remote.magic)
      return std::string("it lies on a network file system (") + remote.name +
             "), whose changes made on other machines no notification reports";
  }
  return std::nullopt;
}

shared::IoResult<FolderWatcher> FolderWatcher::create() {
  const int queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (queue < 0)
    return std::unexpected(shared::IoError::last_os_error());
  shared::sys::FileDescriptor owned_queue(queue);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0)
    return std::unexpected(shared::IoError::last_os_error());
  return FolderWatcher(std::move(owned_queue), shared::sys::FileDescriptor(wake));
}

FolderWatcher::FolderWatcher(shared::sys::FileDescriptor queue, shared::sys::FileDescriptor wake)
    : queue_(std::move(queue)), wake_(std::move(wake)) {}
FolderWatcher::FolderWatcher(FolderWatcher&&) noexcept = default;
FolderWatcher& FolderWatcher::operator=(FolderWatcher&&) noexcept = default;
FolderWatcher::~FolderWatcher() = default;

shared::IoResult<void> FolderWatcher::watch(const std::string& path) {
  const int descriptor = ::inotify_add_watch(queue_.get(), path.c_str(), watched_events);
  if (descriptor < 0)
    return std::unexpected(shared::IoError::last_os_error());
  watched_.push_back({descriptor});
  return {};
}

void FolderWatcher::forget_all() {
  // A folder that is gone took its watch with it; the call then only fails.
  for (const Watched& watched : watched_)
    ::inotify_rm_watch(queue_.get(), watched.descriptor);
  watched_.clear();
}

shared::IoResult<FolderChanges> FolderWatcher::wait(std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> waited{{{queue_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
  if (::poll(waited.data(), waited.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR)
    return std::unexpected(shared::IoError::last_os_error());
  FolderChanges changes;
  // Only whether something changed counts: whatever it was, the folder is read again whole.
  std::array<char, 16 * 1024> events;
  for (;;) {
    const ssize_t count = ::read(queue_.get(), events.data(), events.size());
    if (count > 0) {
      changes.changed =
          changes.changed || tell_of_a_change(events.data(), static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 && errno != EAGAIN)
      return std::unexpected(shared::IoError::last_os_error());
    break;
  }
  std::uint64_t wakes = 0;
  changes.woken = ::read(wake_.get(), &wakes, sizeof wakes) == sizeof wakes;
  return changes;
}

void FolderWatcher::wake() {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses the write, and a wake is pending then anyway.
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace platform
