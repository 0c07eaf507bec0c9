// macOS: kqueue, level-triggered; a shared listener wakes every waiter, and those that find
// no client to accept go back to waiting.
#include <sys/event.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/poller.h"

namespace platform {

shared::IoResult<Poller> Poller::create() {
  const int queue = ::kqueue();
  if (queue < 0)
    return std::unexpected(shared::IoError::last_os_error());
  return Poller(shared::sys::FileDescriptor(queue));
}

shared::IoResult<void> Poller::watch(int socket, std::uint64_t token, Interest interest) {
  const bool read = interest == Interest::Read;
  // The filter for the other interest goes; it may not be there, which kevent only reports.
  struct kevent other {};
  EV_SET(&other, static_cast<uintptr_t>(socket), read ? EVFILT_WRITE : EVFILT_READ, EV_DELETE, 0, 0,
         nullptr);
  ::kevent(queue_.get(), &other, 1, nullptr, 0, nullptr);
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(socket), read ? EVFILT_READ : EVFILT_WRITE, EV_ADD, 0, 0,
         reinterpret_cast<void*>(static_cast<uintptr_t>(token)));
  if (::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr) != 0)
    return std::unexpected(shared::IoError::last_os_error());
  return {};
}

shared::IoResult<void> Poller::watch_shared(int socket, std::uint64_t token) {
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(socket), EVFILT_READ, EV_ADD, 0, 0,
         reinterpret_cast<void*>(static_cast<uintptr_t>(token)));
  if (::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr) != 0)
    return std::unexpected(shared::IoError::last_os_error());
  return {};
}

void Poller::forget(int socket) {
  // Either filter may be armed; the one that is not gives an error that says only that.
  std::array<struct kevent, 2> changes{};
  EV_SET(&changes[0], static_cast<uintptr_t>(socket), EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&changes[1], static_cast<uintptr_t>(socket), EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  for (auto& change : changes)
    ::kevent(queue_.get(), &change, 1, nullptr, 0, nullptr);
}

shared::IoResult<std::size_t> Poller::wait(std::span<Readiness> ready, int timeout_ms) {
  std::array<struct kevent, 64> events;
  const timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
  const int count = ::kevent(queue_.get(), nullptr, 0, events.data(),
                             static_cast<int>(std::min(events.size(), ready.size())), &timeout);
  if (count < 0) {
    if (errno == EINTR)
      return 0;
    return std::unexpected(shared::IoError::last_os_error());
  }
  for (int i = 0; i < count; ++i) {
    ready[static_cast<std::size_t>(i)].token =
        reinterpret_cast<uintptr_t>(events[static_cast<std::size_t>(i)].udata);
  }
  return static_cast<std::size_t>(count);
}

}  // namespace platform
