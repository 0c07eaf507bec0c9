#pragma once

#include <httplib.h>

#include <utility>

#include "server/net/connection.h"
#include "server/routes/forwarded_client.h"
#include "server/routes/request_stream.h"

namespace update_server {

/// httplib's handling of a request (its routes, answer and log line), applied to one whole
/// request at a time, read from a stream the connection server fills. Base is httplib::Server,
/// or httplib::SSLServer for the TLS setup its certificate and key give.
template <class Base>
class Router final : public Base {
 public:
  template <class... Args>
  explicit Router(Args&&... args) : Base(std::forward<Args>(args)...) {
    // httplib takes a server without a listening socket of its own for one that is shutting
    // down, and stops sending bodies; here the connection server does the listening.
    this->svr_sock_ = serving;
  }

  /// Answers the request into the queue; says whether the connection is to end after it.
  bool answer(const ReceivedRequest& request, SendQueue& answer) {
    RequestStream stream(request.bytes, answer, request.peer, request.socket,
                         request.continue_sent);
    routed_socket() = request.socket;
    bool client_closes = false;
    const bool answered = this->process_request(stream, request.last, client_closes, nullptr);
    return !answered || client_closes || stream.close_requested();
  }

 private:
  // Any socket number but httplib's "none".
  static constexpr socket_t serving = 0;
};

}  // namespace update_server
