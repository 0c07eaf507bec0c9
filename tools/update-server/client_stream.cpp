/*
 * Turns a non-blocking socket, with or without TLS, into the blocking reads and writes httplib
 * expects. receive and send_some make one attempt and report what it needs next; read and send_all
 * repeat them, with wait polling in between until a deadline, a stop or an error. Small writes
 * gather in output_, which goes out before a read, a larger write, a file piece or the closing
 * linger. Once broken_ is set it stays set, and further waits and sends fail at once.
 */
#include "client_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/file_send.h"

namespace update_server {
namespace {

using namespace std::chrono_literals;

// Waits are cut into slices this long, so that a stopping server does not wait out a client.
constexpr auto wait_slice = 200ms;
// Answers up to this size go out in one piece with their head.
constexpr std::size_t gathered_output = 16 * 1024;
constexpr std::size_t read_size = 16 * 1024;
constexpr auto linger_time = 1s;
constexpr std::size_t linger_bytes = 1 << 20;

// For a family other than IPv4 and IPv6, ip becomes empty and port keeps the caller's value.
void describe_address(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

ClientStream::ClientStream(int socket, SSL* tls, const ConnectionLimits& limits,
                           std::function<bool()> stopping)
    : socket_(socket), tls_(tls), limits_(limits), stopping_(std::move(stopping)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    describe_address(address, remote_ip_, remote_port_);
  // getpeername has overwritten length with the size of the address it stored, so the full size is
  // set again.
  length = sizeof address;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    describe_address(address, local_ip_, local_port_);
  begin_request();
}

ClientStream::~ClientStream() {
  if (tls_)
    SSL_free(tls_);
}

// input_ is kept, as it may already hold the start of the next request. Those bytes count towards
// that request, since read charges them when it hands them out.
void ClientStream::begin_request() {
  deadline_ = Clock::now() + limits_.request_time;
  request_bytes_ = 0;
  timed_out_ = false;
}

bool ClientStream::accept_tls() {
  while (!broken_) {
    const int result = SSL_accept(tls_);
    if (result == 1)
      return true;
    switch (SSL_get_error(tls_, result)) {
      case SSL_ERROR_WANT_READ:
        if (!wait(Io::WantRead, deadline_))
          return false;
        break;
      case SSL_ERROR_WANT_WRITE:
        if (!wait(Io::WantWrite, deadline_))
          return false;
        break;
      default:
        // Ends the loop, and keeps close_tls from using the session after a failed handshake.
        broken_ = true;
    }
  }
  return false;
}

// Bytes already taken off the socket, into input_ or the TLS library, no longer make poll report
// it readable, so they must be looked for before a wait.
bool ClientStream::has_buffered_input() const {
  return input_start_ < input_.size() || (tls_ && SSL_pending(tls_) > 0);
}

bool ClientStream::wait_for_request() {
  return has_buffered_input() || wait(Io::WantRead, Clock::now() + limits_.idle_time);
}

// True means only that poll reported something, which may be an error or a hang-up; the next
// receive or send finds out. False covers a passed deadline, a stopping server and a broken
// connection alike.
bool ClientStream::wait(Io want, Clock::time_point until) {
  if (broken_)
    return false;
  pollfd descriptor{socket_, static_cast<short>(want == Io::WantRead ? POLLIN : POLLOUT), 0};
  while (!stopping_()) {
    const auto now = Clock::now();
    if (now >= until)
      return false;
    const auto slice = std::min<Clock::duration>(until - now, wait_slice);
    // Rounded up, because 0.4 ms left would otherwise give a timeout of 0 and a busy loop until
    // the deadline.
    const int timeout =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int ready = ::poll(&descriptor, 1, timeout);
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR) {
      broken_ = true;
      return false;
    }
  }
  return false;
}

// TLS may need to write in order to read, and the reverse, so callers wait for what this returns
// and not for their own direction.
ClientStream::Io ClientStream::tls_outcome(int result) const {
  switch (SSL_get_error(tls_, result)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::Closed;
    default:
      return Io::Failed;
  }
}

ClientStream::Io ClientStream::receive(char* buffer, std::size_t size, std::size_t& received) {
  if (tls_) {
    const int result =
        SSL_read(tls_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (result > 0) {
      received = static_cast<std::size_t>(result);
      return Io::Done;
    }
    return tls_outcome(result);
  }
  const ssize_t result = ::recv(socket_, buffer, size, 0);
  if (result > 0) {
    received = static_cast<std::size_t>(result);
    return Io::Done;
  }
  if (result == 0)
    return Io::Closed;
  // An interrupted call is treated like an empty socket: it costs one more poll and is then
  // repeated.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return Io::WantRead;
  return Io::Failed;
}

ClientStream::Io ClientStream::send_some(const char* data, std::size_t size, std::size_t& sent) {
  if (tls_) {
    const int result =
        SSL_write(tls_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (result > 0) {
      sent = static_cast<std::size_t>(result);
      return Io::Done;
    }
    // A peer that has closed while it is being sent to is a failed send.
    const Io outcome = tls_outcome(result);
    return outcome == Io::Closed ? Io::Failed : outcome;
  }
  const ssize_t result = ::send(socket_, data, size, 0);
  if (result >= 0) {
    sent = static_cast<std::size_t>(result);
    return Io::Done;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    return Io::WantWrite;
  return Io::Failed;
}

ssize_t ClientStream::read(char* ptr, size_t size) {
  // The client may be waiting for this output before it sends more, so holding it back could stall
  // both sides.
  if (!output_.empty() && !flush())
    return -1;
  // Beyond its allowance a request is cut off, however fast it comes.
  if (request_bytes_ >= limits_.request_bytes)
    return -1;
  // With 96 KiB allowed and 95 KiB used, at most 1 KiB is handed out; what is left stays in
  // input_.
  size = std::min(size, limits_.request_bytes - request_bytes_);
  while (input_start_ == input_.size()) {
    input_.resize(read_size);
    input_start_ = 0;
    std::size_t received = 0;
    const Io result = receive(input_.data(), input_.size(), received);
    // Cut to what arrived. When nothing did, input_ is empty and input_start_ is 0, so the loop
    // condition holds and the receive is tried again.
    input_.resize(received);
    if (result == Io::Done)
      break;
    if (result == Io::Closed)
      return 0;
    if (result == Io::Failed) {
      broken_ = true;
      return -1;
    }
    if (!wait(result, deadline_)) {
      // The wait may also have ended because the server is stopping, so the clock decides whether
      // this was a timeout.
      timed_out_ = !broken_ && Clock::now() >= deadline_;
      return -1;
    }
  }
  const std::size_t count = std::min(size, input_.size() - input_start_);
  std::copy_n(input_.data() + input_start_, count, ptr);
  input_start_ += count;
  request_bytes_ += count;
  return static_cast<ssize_t>(count);
}

// write_time starts anew for each wait, so a slow client that keeps taking bytes is not cut off.
// After a wait, data and size are unchanged, as OpenSSL requires of a repeated SSL_write.
bool ClientStream::send_all(const char* data, std::size_t size) {
  while (size > 0) {
    if (broken_)
      return false;
    std::size_t sent = 0;
    const Io result = send_some(data, size, sent);
    if (result == Io::Done) {
      data += sent;
      size -= sent;
    } else if (result == Io::Failed || !wait(result, Clock::now() + limits_.write_time)) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

// Only the address matters: write compares the pointer and does not read the byte.
const char* ClientStream::file_piece_marker() {
  static const char marker = 0;
  return &marker;
}

void ClientStream::send_file_next(int file, std::uint64_t offset) {
  file_ = file;
  file_offset_ = offset;
}

bool ClientStream::send_file_piece(std::size_t length) {
  // Taken once: a second marker write without a new send_file_next finds -1 and fails. The flush
  // then puts the gathered head ahead of the file's bytes.
  const int file = std::exchange(file_, -1);
  if (file < 0 || !flush())
    return false;
  std::uint64_t offset = file_offset_;
  std::array<char, 64 * 1024> buffer;
  while (length > 0) {
    if (broken_)
      return false;
    if (tls_) {
      // TLS encrypts in the program: the bytes are read into it in any case.
      const ssize_t count =
          ::pread(file, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
      // A file that shrank ends the answer short: the client sees too few bytes.
      if (count <= 0 || !send_all(buffer.data(), static_cast<std::size_t>(count)))
        return false;
      offset += static_cast<std::size_t>(count);
      length -= static_cast<std::size_t>(count);
      continue;
    }
    const auto sent = platform::send_file(socket_, file, offset, length);
    // Without this, a send that moves nothing would be repeated forever.
    if (sent && *sent == 0)
      return false;
    if (sent) {
      offset += *sent;
      length -= *sent;
    } else if (sent.error().kind() != shared::ErrorKind::WouldBlock ||
               !wait(Io::WantWrite, Clock::now() + limits_.write_time)) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

ssize_t ClientStream::write(const char* ptr, size_t size) {
  if (ptr == file_piece_marker())
    return send_file_piece(size) ? static_cast<ssize_t>(size) : -1;
  // With 10 KiB gathered, 6 KiB more just fits and waits; 7 KiB would not, so the 10 go out first
  // and the 7 follow directly, in order.
  if (output_.size() + size <= gathered_output) {
    output_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!flush() || !send_all(ptr, size))
    return -1;
  return static_cast<ssize_t>(size);
}

// An empty output_ counts as sent, even on a broken connection. After a failure the rest is
// dropped, as send_all has then set broken_.
bool ClientStream::flush() {
  const bool sent = send_all(output_.data(), output_.size());
  output_.clear();
  return sent;
}

bool ClientStream::is_readable() const {
  return has_buffered_input() || const_cast<ClientStream*>(this)->wait(Io::WantRead, deadline_);
}

// Does not poll: send_all does the waiting when the socket is full.
bool ClientStream::is_writable() const {
  return !broken_;
}

void ClientStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_ip_;
  port = remote_port_;
}

void ClientStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_ip_;
  port = local_port_;
}

void ClientStream::linger() {
  if (!flush())
    return;
  // The TLS notification is itself sent data, so it must precede the shutdown of the sending side.
  // Closing with unread input could reset the connection and lose the answer, hence the draining
  // below.
  close_tls();
  ::shutdown(socket_, SHUT_WR);
  const auto until = Clock::now() + linger_time;
  char discard[read_size];
  // Ends after one second or 1 MiB, whichever comes first, so a client that keeps sending cannot
  // hold the connection.
  for (std::size_t drained = 0; drained < linger_bytes && wait(Io::WantRead, until);) {
    const ssize_t count = ::recv(socket_, discard, sizeof discard, 0);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR))
      return;
    drained += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
  }
}

void ClientStream::close_tls() {
  // OpenSSL forbids SSL_shutdown after a fatal error. It is called once, without waiting for the
  // client's own notification.
  if (tls_ && !broken_)
    SSL_shutdown(tls_);
}

}  // namespace update_server
