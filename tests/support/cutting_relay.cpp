#include "support/cutting_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/loopback.h"

namespace test_support {
namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, 0);
    if (sent <= 0)
      return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

CuttingRelay::CuttingRelay(std::uint16_t upstream_port, CutAfter cut_after)
    : upstream_port_(upstream_port), cut_after_(std::move(cut_after)) {
  // A client that hangs up while the relay writes to it must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  const Listener listener = listen_on_loopback(0);
  listener_ = listener.fd;
  port_ = listener.port;
  if (::pipe(wake_) != 0)
    throw std::runtime_error("pipe failed");
  close_on_exec(wake_[0]);
  close_on_exec(wake_[1]);
  acceptor_ = std::thread(&CuttingRelay::accept_loop, this);
}

CuttingRelay::~CuttingRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : sockets_)
      ::shutdown(fd, SHUT_RDWR);
  }
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  for (std::thread& thread : threads_)
    thread.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string CuttingRelay::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::uint64_t CuttingRelay::bytes_from_server() const {
  std::lock_guard lock(mutex_);
  return bytes_from_server_;
}

std::vector<std::string> CuttingRelay::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void CuttingRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0)
      continue;
    if (fds[1].revents != 0)
      return;
    const int client = close_on_exec(::accept(listener_, nullptr, nullptr));
    if (client < 0)
      continue;
    const int server = close_on_exec(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in upstream = loopback_address(upstream_port_);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(server);
      ::close(client);
      return;
    }
    const std::size_t connection = requests_.size();
    requests_.emplace_back();
    sockets_.push_back(client);
    sockets_.push_back(server);
    threads_.emplace_back(&CuttingRelay::relay, this, connection, client, server);
  }
}

void CuttingRelay::relay(std::size_t connection, int client, int server) {
  std::uint64_t from_server = 0;
  std::optional<std::uint64_t> cut;
  char buffer[65536];
  for (bool open = true; open;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0)
      continue;
    if (fds[0].revents != 0) {
      const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
      if (count <= 0 || !send_all(server, buffer, static_cast<std::size_t>(count)))
        break;
      std::lock_guard lock(mutex_);
      requests_[connection].append(buffer, static_cast<std::size_t>(count));
    }
    if (fds[1].revents != 0) {
      if (from_server == 0)
        cut = cut_after_(requests()[connection]);
      std::size_t wanted = sizeof buffer;
      if (cut)
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *cut - from_server));
      const ssize_t count = ::recv(server, buffer, wanted, 0);
      if (count <= 0 || !send_all(client, buffer, static_cast<std::size_t>(count)))
        break;
      from_server += static_cast<std::uint64_t>(count);
      {
        std::lock_guard lock(mutex_);
        bytes_from_server_ += static_cast<std::uint64_t>(count);
      }
      open = !cut || from_server < *cut;
    }
  }
  std::lock_guard lock(mutex_);
  std::erase(sockets_, client);
  std::erase(sockets_, server);
  ::close(client);
  ::close(server);
}

}  // namespace test_support
