#include "server/net/transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_send.h"

namespace update_server {
namespace {

// SSL calls take an int; a step moves no more than this.
constexpr std::size_t tls_step = 1 << 30;

Io socket_outcome(Io want) {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? want : Io::Failed;
}

}  // namespace

Transport::Transport(shared::sys::FileDescriptor socket, TlsSession tls)
    : socket_(std::move(socket)), tls_(std::move(tls)) {
  if (tls_) {
    // The bytes of a write that must be repeated may have moved meanwhile.
    SSL_set_mode(tls_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // A record in one read from the socket, not its header and then its body.
    SSL_set_read_ahead(tls_.get(), 1);
  }
}

Io Transport::tls_outcome(int result) {
  switch (SSL_get_error(tls_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::Closed;
    default:
      broken_ = true;
      return Io::Failed;
  }
}

Io Transport::handshake() {
  if (!tls_)
    return Io::Done;
  const int result = SSL_accept(tls_.get());
  return result == 1 ? Io::Done : tls_outcome(result);
}

Io Transport::receive(char* buffer, std::size_t size, std::size_t& received) {
  if (tls_) {
    const int result = SSL_read(tls_.get(), buffer, static_cast<int>(std::min(size, tls_step)));
    if (result > 0) {
      received = static_cast<std::size_t>(result);
      return Io::Done;
    }
    return tls_outcome(result);
  }
  const ssize_t result = ::recv(socket_.get(), buffer, size, 0);
  if (result > 0) {
    received = static_cast<std::size_t>(result);
    return Io::Done;
  }
  return result == 0 ? Io::Closed : socket_outcome(Io::WantRead);
}

bool Transport::holds_input() const {
  return tls_ && SSL_has_pending(tls_.get()) == 1;
}

Io Transport::send(const char* data, std::size_t size, std::size_t& sent) {
  if (tls_) {
    const int result = SSL_write(tls_.get(), data, static_cast<int>(std::min(size, tls_step)));
    if (result > 0) {
      sent = static_cast<std::size_t>(result);
      return Io::Done;
    }
    // A peer that has closed while it is being sent to is a failed send.
    const Io outcome = tls_outcome(result);
    return outcome == Io::Closed ? Io::Failed : outcome;
  }
  const ssize_t result = ::send(socket_.get(), data, size, 0);
  if (result >= 0) {
    sent = static_cast<std::size_t>(result);
    return Io::Done;
  }
  return socket_outcome(Io::WantWrite);
}

Io Transport::send_file(int file, std::uint64_t offset, std::size_t length, std::size_t& sent) {
  const auto result = platform::send_file(socket_.get(), file, offset, length);
  if (result) {
    sent = *result;
    // A file that shrank ends the answer short: the client sees too few bytes.
    return sent == 0 ? Io::Failed : Io::Done;
  }
  return result.error().kind() == shared::ErrorKind::WouldBlock ? Io::WantWrite : Io::Failed;
}

void Transport::finish_sending() {
  if (tls_ && !broken_)
    SSL_shutdown(tls_.get());
  ::shutdown(socket_.get(), SHUT_WR);
}

Io Transport::discard(std::size_t& discarded) {
  char buffer[16 * 1024];
  const ssize_t result = ::recv(socket_.get(), buffer, sizeof buffer, 0);
  if (result > 0) {
    discarded = static_cast<std::size_t>(result);
    return Io::Done;
  }
  return result == 0 ? Io::Closed : socket_outcome(Io::WantRead);
}

}  // namespace update_server
