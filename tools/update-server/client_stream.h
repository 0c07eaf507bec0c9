#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "connection_limits.h"

namespace update_server {

/// One client connection, plain or TLS, as httplib reads and writes it, with the connection
/// limits applied: a request must arrive whole by a deadline and within a number of bytes.
/// Small writes are gathered and sent together before the next read.
class ClientStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  /// socket is non-blocking and stays open after the stream; tls (owned) may be null.
  /// stopping says when the server is shutting down, which ends every wait.
  ClientStream(int socket, SSL* tls, const ConnectionLimits& limits,
               std::function<bool()> stopping);
  ~ClientStream() override;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  /// Starts the time and byte allowance of the next request.
  void begin_request();
  /// The TLS handshake, within the current request's time.
  bool accept_tls();
  /// Waits, up to the idle time, for the client to start its next request.
  bool wait_for_request();
  /// Sends what has been gathered; false when the client does not take it.
  bool flush();
  /// Whether a request did not arrive within its time.
  bool timed_out() const { return timed_out_; }
  /// Ends the connection so that the client reads the answer it was sent: stops sending, then
  /// reads and discards what it still sends, for a moment.
  void linger();
  /// Sends a TLS close notification when the connection is still sound.
  void close_tls();

  /// Makes the next write of file_piece_marker send length bytes of the file from offset
  /// (the length that write is given): on a plain connection inside the kernel.
  void send_file_next(int file, std::uint64_t offset);
  /// What httplib is handed to write in place of a file's bytes.
  static const char* file_piece_marker();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return socket_; }

 private:
  enum class Io { Done, WantRead, WantWrite, Closed, Failed };
  Io receive(char* buffer, std::size_t size, std::size_t& received);
  Io send_some(const char* data, std::size_t size, std::size_t& sent);
  /// What an SSL_read or SSL_write that moved no bytes asks for next.
  Io tls_outcome(int result) const;
  bool wait(Io want, Clock::time_point until);
  bool send_all(const char* data, std::size_t size);
  bool send_file_piece(std::size_t length);
  bool has_buffered_input() const;

  int socket_;
  SSL* tls_;
  ConnectionLimits limits_;
  std::function<bool()> stopping_;
  Clock::time_point deadline_;
  std::size_t request_bytes_ = 0;
  bool timed_out_ = false;
  bool broken_ = false;
  std::string input_;
  std::size_t input_start_ = 0;
  std::string output_;
  // A connection's two ends, asked for once: httplib wants them for every request.
  std::string remote_ip_;
  int remote_port_ = -1;
  std::string local_ip_;
  int local_port_ = -1;
  int file_ = -1;
  std::uint64_t file_offset_ = 0;
};

}  // namespace update_server
