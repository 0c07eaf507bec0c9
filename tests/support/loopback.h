#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

/// Sockets on 127.0.0.1 for the test servers, kept out of the processes that tests start.
namespace test_support {

sockaddr_in loopback_address(std::uint16_t port);

/// The descriptor, closed in started children (portable, unlike accept4); -1 stays -1.
int close_on_exec(int fd);

struct Listener {
  int fd;
  std::uint16_t port;
};

/// A socket listening on port of 127.0.0.1 (0: a free one). Throws when it cannot.
Listener listen_on_loopback(std::uint16_t port);

/// A port of 127.0.0.1 that was free a moment ago: nothing listens on it until a program (a
/// proxy or file server started by a test) binds it, or another takes it first.
std::uint16_t free_loopback_port();

/// A port of 127.0.0.1 that refuses connections for as long as this lives: a socket is bound
/// to it without listening (and without SO_REUSEADDR), so that no other socket, such as another
/// test's server, can take the port meanwhile as it could a port that was merely free.
class RefusingPort {
 public:
  /// Throws when it cannot.
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// Whether a TCP connection to the port of 127.0.0.1 is accepted.
bool accepts_connections(std::uint16_t port);

/// A listening socket on 127.0.0.1 whose connections are each served on a thread of their own.
/// stop() ends the accepting, shuts down every socket it tracks, so that the reads and writes
/// blocked on them return, and joins every thread.
class LoopbackAcceptor {
 public:
  /// Serves one accepted connection, which is tracked and closed once this returns.
  using Serve = std::function<void(int fd)>;

  /// Listens on port (0: a free one). Throws when it cannot.
  explicit LoopbackAcceptor(std::uint16_t port);
  /// Stops, and closes the listening socket.
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  std::uint16_t port() const { return port_; }
  /// Starts accepting; called once.
  void start(Serve serve);
  /// Does nothing once done.
  void stop();

  /// Has stop() shut down another socket of a connection too; false when it has begun
  /// already, and the socket is left to the caller.
  [[nodiscard]] bool track(int fd);
  /// Stops tracking a socket and closes it.
  void close_tracked(int fd);

 private:
  void accept_loop();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Serve serve_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test_support
