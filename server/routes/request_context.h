#pragma once

#include <string>

#include "server/metrics/request_tally.h"
#include "server/routes/forwarded_client.h"
#include "server/routes/request_stream.h"

namespace update_server {

/// What answering one request learns on the way, for its log line and the metrics, and
/// whether the answer stands. Its responder makes one for each request and hands it to the
/// routes that answer it; nothing of it outlives the request.
struct RequestContext {
  int socket = -1;                  // the request's connection
  RequestStream* stream = nullptr;  // where httplib reads the request and writes the answer
  ForwardedClient client;           // who sent it, where a trusted proxy says
  /// What the log line says was answered; empty: the size of the body sent.
  std::string note;
  RequestTally tally;
  /// The answer needs a release file still being read: it is dropped, and the request
  /// answered again a little later. Nothing is logged or counted of it.
  bool ask_again = false;

  /// For the next request on the thread: as new, the room its texts took kept.
  void reset(int request_socket) {
    socket = request_socket;
    stream = nullptr;
    client.forwarded_ip.clear();
    client.admitted = true;
    note.clear();
    tally = {};
    ask_again = false;
  }
};

}  // namespace update_server
