#include "limited_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "client_stream.h"

namespace update_server {
namespace {

// A handler runs on the thread that serves its connection.
thread_local ClientStream* current_stream = nullptr;
thread_local bool close_requested = false;

using ProcessRequest = std::function<bool(httplib::Stream&, bool last, bool& client_closes)>;

void prepare_socket(int socket) {
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  // The client waits for each answer: it goes out at once, not held back for an earlier
  // segment's acknowledgement.
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connections that may wait for accept, as many as a burst of clients brings.
constexpr int listen_backlog = 1024;

void close_socket(int socket) {
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

void serve_requests(ClientStream& stream, const ConnectionLimits& limits,
                    const ProcessRequest& process_request) {
  current_stream = &stream;
  for (std::size_t served = 0; served < limits.requests_per_connection; ++served) {
    if (served > 0) {
      if (!stream.wait_for_request())
        break;
      stream.begin_request();
    }
    close_requested = false;
    bool client_closes = false;
    const bool last = served + 1 == limits.requests_per_connection;
    const bool answered = process_request(stream, last, client_closes);
    if (close_requested) {
      stream.linger();
      break;
    }
    if (!stream.flush() || !answered || client_closes)
      break;
  }
  stream.close_tls();
  current_stream = nullptr;
}

void apply_limits(httplib::Server& server, const ConnectionLimits& limits) {
  server.new_task_queue = [workers = limits.workers] { return new httplib::ThreadPool(workers); };
  // What httplib announces in Keep-Alive; serve_requests keeps to it.
  server.set_keep_alive_max_count(limits.requests_per_connection);
  server.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idle_time).count());
}

}  // namespace

LimitedServer::LimitedServer(const ConnectionLimits& limits) : limits_(limits) {
  apply_limits(*this, limits);
}

void LimitedServer::widen_backlog() {
  ::listen(svr_sock_, listen_backlog);
}

bool LimitedServer::process_and_close_socket(socket_t socket) {
  prepare_socket(socket);
  {
    ClientStream stream(socket, nullptr, limits_, [this] { return svr_sock_ == INVALID_SOCKET; });
    serve_requests(stream, limits_, [this](httplib::Stream& s, bool last, bool& client_closes) {
      return process_request(s, last, client_closes, nullptr);
    });
  }
  close_socket(socket);
  return true;
}

LimitedSslServer::LimitedSslServer(const char* cert_file, const char* key_file,
                                   const ConnectionLimits& limits)
    : httplib::SSLServer(cert_file, key_file), limits_(limits) {
  apply_limits(*this, limits);
}

void LimitedSslServer::widen_backlog() {
  ::listen(svr_sock_, listen_backlog);
}

bool LimitedSslServer::process_and_close_socket(socket_t socket) {
  prepare_socket(socket);
  SSL* tls = SSL_new(ssl_context());
  if (tls && SSL_set_fd(tls, socket) == 1) {
    ClientStream stream(socket, tls, limits_, [this] { return svr_sock_ == INVALID_SOCKET; });
    if (stream.accept_tls()) {
      serve_requests(stream, limits_, [this](httplib::Stream& s, bool last, bool& client_closes) {
        return process_request(s, last, client_closes, nullptr);
      });
    }
  } else if (tls) {
    SSL_free(tls);
  }
  close_socket(socket);
  return true;
}

void close_connection_after_answer() {
  close_requested = true;
}

bool send_file_piece(int file, std::uint64_t offset, std::size_t length, httplib::DataSink& sink) {
  // httplib passes every byte of a body through the stream's write; the stream is told which
  // file piece stands behind the marker it is then handed.
  current_stream->send_file_next(file, offset);
  return sink.write(ClientStream::file_piece_marker(), length);
}

bool request_timed_out() {
  return current_stream && current_stream->timed_out();
}

}  // namespace update_server
