/*
 * Opens IPv4 sockets on the loopback interface and runs a small threaded server on them. In
 * LoopbackAcceptor, start() launches an accepting thread, which gives each connection a thread
 * running the serve callback; stop() shuts the tracked sockets down and joins the threads. mutex_
 * guards stopping_ and sockets_, while a pipe wakes the accepting thread from poll().
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int close_on_exec(int fd) {
  if (fd >= 0)
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

Listener listen_on_loopback(std::uint16_t port) {
  const int fd = close_on_exec(::socket(AF_INET, SOCK_STREAM, 0));
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    // Taken before close(), which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on port " + std::to_string(port) + ": " + reason);
  }
  // Port 0 lets the kernel choose, so the number is read back from the bound socket.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return {fd, ntohs(address.sin_port)};
}

std::uint16_t free_loopback_port() {
  const Listener listener = listen_on_loopback(0);
  ::close(listener.fd);
  return listener.port;
}

RefusingPort::RefusingPort() : fd_(close_on_exec(::socket(AF_INET, SOCK_STREAM, 0))) {
  sockaddr_in address = loopback_address(0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = std::strerror(errno);
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    if (fd_ >= 0)
      ::close(fd_);
    throw std::runtime_error("cannot bind a port of 127.0.0.1: " + reason);
  }
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string RefusingPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback_address(port);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0)
    ::close(fd);
  return connected;
}

LoopbackAcceptor::LoopbackAcceptor(std::uint16_t port) {
  // A peer that hangs up mid-reply must not end the process: the send fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  const Listener listener = listen_on_loopback(port);
  listener_ = listener.fd;
  port_ = listener.port;
  if (::pipe(wake_) != 0) {
    ::close(listener_);
    throw std::runtime_error("pipe failed");
  }
  close_on_exec(wake_[0]);
  close_on_exec(wake_[1]);
}

LoopbackAcceptor::~LoopbackAcceptor() {
  stop();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LoopbackAcceptor::start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread(&LoopbackAcceptor::accept_loop, this);
}

// Must not be called from a serving thread, which would then be joining itself. The lock is
// released before the joins because each serving thread needs it in close_tracked() to finish.
void LoopbackAcceptor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : sockets_)
      ::shutdown(fd, SHUT_RDWR);
  }
  (void)!::write(wake_[1], "x", 1);
  // Not joinable when start() was never called or an earlier stop() has joined it.
  if (acceptor_.joinable())
    acceptor_.join();
  // The accepting thread has ended: no thread is added any more.
  for (std::thread& thread : threads_) {
    if (thread.joinable())
      thread.join();
  }
}

bool LoopbackAcceptor::track(int fd) {
  std::lock_guard lock(mutex_);
  // stop() has already gone through sockets_ by now, so a socket added here would not be shut down
  // and its thread could hold up the join.
  if (stopping_)
    return false;
  sockets_.push_back(fd);
  return true;
}

void LoopbackAcceptor::close_tracked(int fd) {
  // Under the lock, so that stop() never shuts down a number that is reused meanwhile.
  std::lock_guard lock(mutex_);
  std::erase(sockets_, fd);
  ::close(fd);
}

void LoopbackAcceptor::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0)
      continue;
    // Looked at before the listener, so a stop wins over a waiting connection. The byte is never
    // read, which keeps the pipe readable.
    if (fds[1].revents != 0)
      return;
    const int fd = close_on_exec(::accept(listener_, nullptr, nullptr));
    if (fd < 0)
      continue;
    // Held from the stopping_ check until the thread is stored: either stop() finds both the
    // socket and the thread, or this loop sees stopping_ and closes the connection.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    sockets_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve_(fd);
      close_tracked(fd);
    });
  }
}

}  // namespace test_support
