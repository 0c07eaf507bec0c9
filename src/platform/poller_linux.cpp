// Linux: epoll, level-triggered; a shared listener wakes one waiter (EPOLLEXCLUSIVE).
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/poller.h"

namespace platform {

shared::IoResult<Poller> Poller::create() {
  const int queue = ::epoll_create1(EPOLL_CLOEXEC);
  if (queue < 0)
    return std::unexpected(shared::IoError::last_os_error());
  return Poller(shared::sys::FileDescriptor(queue));
}

shared::IoResult<void> Poller::watch(int socket, std::uint64_t token, Interest interest) {
  epoll_event event{};
  event.events = interest == Interest::Read ? EPOLLIN : EPOLLOUT;
  event.data.u64 = token;
  // MOD replaces the interest and token of a registered socket; ENOENT means it is not registered
  // yet, so ADD follows.
  if (::epoll_ctl(queue_.get(), EPOLL_CTL_MOD, socket, &event) == 0)
    return {};
  if (errno == ENOENT && ::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, socket, &event) == 0)
    return {};
  return std::unexpected(shared::IoError::last_os_error());
}

shared::IoResult<void> Poller::watch_shared(int socket, std::uint64_t token) {
  epoll_event event{};
  // The kernel takes EPOLLEXCLUSIVE only with ADD and refuses a later MOD, so watch cannot change
  // a socket added here.
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.u64 = token;
  if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, socket, &event) != 0)
    return std::unexpected(shared::IoError::last_os_error());
  return {};
}

void Poller::forget(int socket) {
  ::epoll_ctl(queue_.get(), EPOLL_CTL_DEL, socket, nullptr);
}

shared::IoResult<std::size_t> Poller::wait(std::span<Readiness> ready, int timeout_ms) {
  std::array<epoll_event, 64> events;
  // One call reports at most 64 sockets, or fewer if ready is shorter; the rest stay ready for the
  // next wait. An empty ready fails with EINVAL, and a negative timeout waits without limit.
  const int count =
      ::epoll_wait(queue_.get(), events.data(),
                   static_cast<int>(std::min(events.size(), ready.size())), timeout_ms);
  if (count < 0) {
    if (errno == EINTR)
      return 0;
    return std::unexpected(shared::IoError::last_os_error());
  }
  // Only the token is passed on. epoll also reports errors and hang-ups unasked, so a reported
  // socket may fail at its next read or write.
  for (int i = 0; i < count; ++i)
    ready[static_cast<std::size_t>(i)].token = events[static_cast<std::size_t>(i)].data.u64;
  return static_cast<std::size_t>(count);
}

}  // namespace platform
