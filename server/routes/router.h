#pragma once

#include <httplib.h>

#include "server/net/connection.h"
#include "server/net/send_queue.h"
#include "server/routes/request_context.h"

namespace update_server {

/// httplib's handling of a request (its routes, answer and log line), applied to one whole
/// request at a time, read from a stream the connection fills. The TLS of a connection is the
/// connection's own: httplib sees plain bytes either way.
class Router final : public httplib::Server {
 public:
  Router() {
    // httplib takes a server without a listening socket of its own for one that is shutting
    // down, and stops sending bodies; here the connection server does the listening.
    svr_sock_ = serving;
  }

  /// Answers the request into the queue; says whether the connection is to end after it. The
  /// context's stream is the request's for the time of the answer.
  bool answer(const ReceivedRequest& request, SendQueue& answer, RequestContext& context) {
    RequestStream stream(request.bytes, answer, request.peer, request.socket,
                         request.continue_sent);
    context.stream = &stream;
    bool client_closes = false;
    const bool answered = process_request(stream, request.last, client_closes, nullptr);
    context.stream = nullptr;
    return !answered || client_closes || stream.close_requested();
  }

 private:
  // Any socket number but httplib's "none".
  static constexpr socket_t serving = 0;
};

}  // namespace update_server
