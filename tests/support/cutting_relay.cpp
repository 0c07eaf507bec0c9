/*
 * Relays TCP bytes between a client and an upstream server, and ends a connection once a chosen
 * number of reply bytes has gone through. The acceptor runs serve() on a thread per client; it
 * connects upstream, reserves a slot in requests_ and stays in relay() until a side ends or the
 * cut is reached. These threads share requests_ and bytes_from_server_ under mutex_, so the
 * getters can be called while traffic flows.
 */
#include "support/cutting_relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/loopback.h"

namespace test_support {
namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send() may take fewer bytes than asked, so the loop advances until nothing is left.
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
    : upstream_port_(upstream_port), cut_after_(std::move(cut_after)), acceptor_(0) {
  acceptor_.start([this](int client) { serve(client); });
}

CuttingRelay::~CuttingRelay() {
  acceptor_.stop();
}

std::string CuttingRelay::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + std::string(path);
}

std::uint64_t CuttingRelay::bytes_from_server() const {
  std::lock_guard lock(mutex_);
  return bytes_from_server_;
}

std::vector<std::string> CuttingRelay::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void CuttingRelay::serve(int client) {
  const int server = close_on_exec(::socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in upstream = loopback_address(upstream_port_);
  if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream), sizeof upstream) != 0 ||
      !acceptor_.track(server)) {
    ::close(server);
    return;
  }
  std::size_t connection = 0;
  {
    std::lock_guard lock(mutex_);
    // Index and slot are taken under one lock, so two connections starting together cannot share a
    // slot.
    connection = requests_.size();
    requests_.emplace_back();
  }
  relay(connection, client, server);
  acceptor_.close_tracked(server);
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
      // Asked while nothing has been relayed from the server yet; client data of this round is
      // already recorded above. requests() locks mutex_ itself, so it must not be held here.
      if (from_server == 0)
        cut = cut_after_(requests()[connection]);
      std::size_t wanted = sizeof buffer;
      // Reading no more than what is left keeps the cut exact: with a cut of 100000, a full read
      // of 65536 leaves 34464 for the next. A cut of 0 reads nothing, and the zero count ends the
      // loop.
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
}

}  // namespace test_support
