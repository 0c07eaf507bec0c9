// macOS: kqueue's vnode events on each folder and on each file in it (a folder's own events
// tell of its entries, not of a file written in place), a user event to wake the waiting
// thread; statfs's MNT_LOCAL tells a local file system from another machine's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/event.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <cerrno>

#include "platform/folder_watcher.h"

namespace platform {
namespace {

// kqueue tells events apart by identifier and filter together, so this 1 does not clash with the
// vnode events of descriptor 1.
constexpr uintptr_t wake_event = 1;
// On a folder NOTE_WRITE tells of entries added or removed, while the delete, rename and revoke
// notes tell of the folder itself going.
constexpr unsigned folder_notes =
    NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_LINK | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;
constexpr unsigned file_notes =
    NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;

// Opens the path for events only and registers its vnode events. The registration lasts as long as
// the returned descriptor, so the caller has to keep it. O_NOFOLLOW makes the open fail when the
// last part of the path is a symbolic link.
shared::IoResult<shared::sys::FileDescriptor> watch_one(int queue, const std::string& path,
                                                        int flags, unsigned notes) {
  const int descriptor = ::open(path.c_str(), O_EVTONLY | O_NOFOLLOW | O_CLOEXEC | flags);
  if (descriptor < 0)
    return std::unexpected(shared::IoError::last_os_error());
  shared::sys::FileDescriptor watched(descriptor);
  struct kevent change {};
  // EV_CLEAR resets the event once it is read. Without it a single change would be reported again
  // by every later wait.
  EV_SET(&change, static_cast<uintptr_t>(descriptor), EVFILT_VNODE, EV_ADD | EV_CLEAR, notes, 0,
         nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0)
    return std::unexpected(shared::IoError::last_os_error());
  return watched;
}

}  // namespace

// The open descriptors are the watch itself: a folder with 200 regular files holds up to 201 of
// them.
struct FolderWatcher::Watched {
  shared::sys::FileDescriptor folder;
  std::vector<shared::sys::FileDescriptor> files;
};

std::optional<std::string> unwatched_because(const std::string& path) {
  struct statfs status {};
  // A failed statfs also gives a reason, so a folder that cannot be judged counts as one that
  // cannot be followed.
  if (::statfs(path.c_str(), &status) != 0)
    return "its file system cannot be told: " + shared::IoError::last_os_error().describe();
  if ((status.f_flags & MNT_LOCAL) == 0)
    return std::string("it lies on a network file system (") + status.f_fstypename +
           "), whose changes made on other machines no notification reports";
  return std::nullopt;
}

shared::IoResult<FolderWatcher> FolderWatcher::create() {
  const int queue = ::kqueue();
  if (queue < 0)
    return std::unexpected(shared::IoError::last_os_error());
  // Owned before the next call, so that the queue is closed if registering the wake event fails.
  shared::sys::FileDescriptor owned_queue(queue);
  struct kevent wake {};
  // With EV_CLEAR one wait uses up the wake, and several wakes before that wait count as one.
  EV_SET(&wake, wake_event, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(queue, &wake, 1, nullptr, 0, nullptr) != 0)
    return std::unexpected(shared::IoError::last_os_error());
  return FolderWatcher(std::move(owned_queue), shared::sys::FileDescriptor());
}

FolderWatcher::FolderWatcher(shared::sys::FileDescriptor queue, shared::sys::FileDescriptor wake)
    : queue_(std::move(queue)), wake_(std::move(wake)) {}
FolderWatcher::FolderWatcher(FolderWatcher&&) noexcept = default;
FolderWatcher& FolderWatcher::operator=(FolderWatcher&&) noexcept = default;
FolderWatcher::~FolderWatcher() = default;

shared::IoResult<void> FolderWatcher::watch(const std::string& path) {
  // The folder is registered before it is listed, so a file added in between is still reported as
  // a new entry. Such a file gets no descriptor of its own until the folder is watched anew.
  auto folder = watch_one(queue_.get(), path, O_DIRECTORY, folder_notes);
  if (!folder)
    return std::unexpected(folder.error());
  Watched watched{std::move(*folder), {}};
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr)
    return std::unexpected(shared::IoError::last_os_error());
  // The files in it now: one that comes later is an entry added, which the folder reports.
  for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
    if (entry->d_type != DT_REG)
      continue;
    auto file = watch_one(queue_.get(), path + "/" + entry->d_name, 0, file_notes);
    // A file that cannot be opened, perhaps removed since it was listed, is left out without
    // failing the whole watch.
    if (file)
      watched.files.push_back(std::move(*file));
  }
  ::closedir(listing);
  watched_.push_back(std::move(watched));
  return {};
}

void FolderWatcher::forget_all() {
  // Closing a descriptor takes its events out of the queue.
  watched_.clear();
}

shared::IoResult<FolderChanges> FolderWatcher::wait(std::chrono::milliseconds timeout) {
  FolderChanges changes;
  std::array<struct kevent, 64> events;
  // Whole seconds and the rest in nanoseconds: 1500 ms gives 1 s and 500000000 ns.
  timespec limit{static_cast<time_t>(timeout.count() / 1000),
                 static_cast<long>(timeout.count() % 1000) * 1000000};
  for (;;) {
    const int count =
        ::kevent(queue_.get(), nullptr, 0, events.data(), static_cast<int>(events.size()), &limit);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return std::unexpected(shared::IoError::last_os_error());
    for (int i = 0; i < count; ++i) {
      if (events[static_cast<std::size_t>(i)].filter == EVFILT_USER)
        changes.woken = true;
      else
        changes.changed = true;
    }
    // A batch that is not full means the queue is drained; a count of 0 is the timeout, with both
    // flags still false unless an earlier batch set them. With 70 events pending, the first call
    // takes 64 and the second takes 6 and returns.
    if (count < static_cast<int>(events.size()))
      return changes;
    // A full batch: take in the rest without waiting.
    limit = {0, 0};
  }
}

void FolderWatcher::wake() {
  struct kevent trigger {};
  // Fires the event that create() registered. It stays pending in the queue until a wait reads it,
  // so a wake that comes before the wait is not lost.
  EV_SET(&trigger, wake_event, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  ::kevent(queue_.get(), &trigger, 1, nullptr, 0, nullptr);
}

}  // namespace platform
