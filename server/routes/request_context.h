#pragma once

#include <string>

#include "server/catalog/folder_watch.h"
#include "server/check/check_response.h"
#include "server/metrics/request_tally.h"
#include "server/routes/forwarded_client.h"
#include "server/routes/request_stream.h"

namespace update_server {

/// What answering one request learns on the way, for its log line and the metrics, and
/// whether the answer stands. Its responder makes one for each request and hands it to the
/// routes that answer it; nothing of it outlives the request.
struct RequestContext {
  // The serving thread's own, which the request's answer uses and leaves for the next.
  CheckRoom* check_room = nullptr;
  FolderWatch::Reader* folder = nullptr;  // null: checks look at the files themselves

  int socket = -1;                  // the request's connection
  RequestStream* stream = nullptr;  // where httplib reads the request and writes the answer
  ForwardedClient client;           // who sent it, where a trusted proxy says
  /// What the log line says was answered; empty: the size of the body sent.
  std::string note;
  RequestTally tally;
  /// The answer needs a release file still being read: it is dropped, and the request
  /// answered again a little later. Nothing is logged or counted of it.
  bool ask_again = false;

  /// Ready for the next request on the same thread: nothing of the last, the note's room kept.
  void reset() {
    socket = -1;
    stream = nullptr;
    client = {};
    note.clear();
    tally = {};
    ask_again = false;
  }
};

}  // namespace update_server
