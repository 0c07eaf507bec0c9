#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "shared/io_error.h"
#include "shared/system.h"

namespace platform {

/// What a socket is waited on for.
enum class Interest { Read, Write };

/// One socket that became ready, named by the token it was armed with.
struct Readiness {
  std::uint64_t token = 0;
};

/// Waits on many sockets at once from any number of threads. Each arming reports the socket
/// once: it stays silent after that until armed again, so that one thread at a time serves it.
/// Arming a socket that is already ready reports it at once.
class Poller {
 public:
  [[nodiscard]] static shared::IoResult<Poller> create();

  /// Arms the socket for one report of the interest, with token; replaces an earlier arming.
  [[nodiscard]] shared::IoResult<void> arm(int socket, std::uint64_t token, Interest interest);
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
