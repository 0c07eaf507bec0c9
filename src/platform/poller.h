#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/io_error.h"
#include "base/system.h"

namespace platform {

/// What a socket is waited on for.
enum class Interest { Read, Write };

/// One socket that became ready, named by the token it was armed with.
struct Readiness {
  std::uint64_t token = 0;
};

/// Waits on many sockets at once, for one thread. A watched socket is reported for as long as
/// it is ready.
class Poller {
 public:
  [[nodiscard]] static shared::IoResult<Poller> create();

  /// Watches the socket for the interest, reported with token; replaces an earlier interest.
  [[nodiscard]] shared::IoResult<void> watch(int socket, std::uint64_t token, Interest interest);
  /// Watches a listening socket that other pollers watch too, for clients to accept; where the
  /// system can, a client wakes only one of them.
  [[nodiscard]] shared::IoResult<void> watch_shared(int socket, std::uint64_t token);
  /// Stops reporting the socket (closing it does so too).
  void forget(int socket);
  /// Waits up to timeout_ms for sockets to be ready and fills ready with them; returns how
  /// many (0 when the time ran out or a signal came).
  [[nodiscard]] shared::IoResult<std::size_t> wait(std::span<Readiness> ready, int timeout_ms);

 private:
  explicit Poller(shared::sys::FileDescriptor queue) : queue_(std::move(queue)) {}

  shared::sys::FileDescriptor queue_;
};

}  // namespace platform
