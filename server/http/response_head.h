#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "server/http/short_response.h"

namespace update_server {

/// What an answer's head says of its connection: that it ends after the answer, or that it
/// stays open, with the limits the server keeps to.
struct Persistence {
  bool close = false;
  std::chrono::seconds idle_timeout{5};
  std::size_t max_requests = 1000;
};

/// Appends the head of a short answer (a check's answer or a refusal), as every path of the server
/// writes it: the status line, then the fields in name order as httplib writes its own:
/// Cache-Control: no-store (the answer describes one moment), Connection: close where the
/// connection ends, Content-Length, Content-Type, Date, and Keep-Alive where it stays open.
void append_short_response_head(std::string& out, const ShortResponse& response,
                                const Persistence& persistence);

/// The same answer through httplib, which writes the head itself: the status, the body with
/// its type, and the fields httplib does not add (Cache-Control and Date).
void set_short_response(httplib::Response& answer, const ShortResponse& response);

}  // namespace update_server
