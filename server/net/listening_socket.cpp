#include "server/net/listening_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace update_server {
namespace {

// Connections that may wait for accept, as many as a burst of clients brings.
constexpr int listen_backlog = 1024;

int bound_port(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

/// A socket listening on the address, or the errno that stopped it.
std::expected<shared::sys::FileDescriptor, int> listen_at(const addrinfo& info) {
  shared::sys::FileDescriptor socket(::socket(info.ai_family, info.ai_socktype, info.ai_protocol));
  if (!socket.valid())
    return std::unexpected(errno);
  // Address reuse lets a restarted server bind at once; port sharing is not asked for, so a
  // second server cannot split the requests with the first unnoticed.
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (::bind(socket.get(), info.ai_addr, info.ai_addrlen) != 0 ||
      ::listen(socket.get(), listen_backlog) != 0 || flags < 0 ||
      ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return socket;
}

}  // namespace

std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

std::expected<ListeningSocket, std::string> listen_on(const std::string& address, int port) {
  const std::string service = std::to_string(port);
  const std::string where = url_host(address) + ":" + service;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int failure = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
      failure != 0) {
    return std::unexpected("cannot listen on " + where + ": " + ::gai_strerror(failure));
  }
  int error = 0;
  for (const addrinfo* info = found; info; info = info->ai_next) {
    auto socket = listen_at(*info);
    if (socket) {
      ::freeaddrinfo(found);
      const int bound = bound_port(socket->get());
      return ListeningSocket{std::move(*socket), bound};
    }
    error = socket.error();
  }
  ::freeaddrinfo(found);
  return std::unexpected("cannot listen on " + where + ": " + std::strerror(error));
}

}  // namespace update_server
