#pragma once

#include <httplib.h>

#include <cstdint>

#include "connection_limits.h"

namespace update_server {

/// httplib's server with the connection limits applied to every connection: each is served
/// by its own loop over a ClientStream on one of limits.workers threads.
class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(const ConnectionLimits& limits);
  /// After binding: lets many clients wait for accept at once (httplib listens with room for 5).
  void widen_backlog();

 private:
  bool process_and_close_socket(socket_t socket) override;

  ConnectionLimits limits_;
};

/// The same over TLS with a certificate and key from PEM files.
class LimitedSslServer : public httplib::SSLServer {
 public:
  LimitedSslServer(const char* cert_file, const char* key_file, const ConnectionLimits& limits);
  void widen_backlog();

 private:
  bool process_and_close_socket(socket_t socket) override;

  ConnectionLimits limits_;
};

/// For a handler: end the connection once this answer is sent, as its request was not read
/// to the end (the client still sends bytes that belong to no request).
void close_connection_after_answer();

/// For the error handler: whether this connection's request failed to arrive in time.
bool request_timed_out();

/// For a content provider: sends length bytes of the file from offset as part of the answer,
/// without reading them into the program where the connection allows.
bool send_file_piece(int file, std::uint64_t offset, std::size_t length, httplib::DataSink& sink);

}  // namespace update_server
