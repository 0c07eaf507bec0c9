#pragma once

#include <chrono>
#include <cstddef>

namespace update_server {

/// What one client connection may take of the server. A client that sends slowly, or never
/// finishes a request, holds a worker for request_time at most.
struct ConnectionLimits {
  /// For a whole request to arrive, head and body, from the moment the server waits for it.
  std::chrono::milliseconds request_time{std::chrono::seconds(10)};
  /// Between two requests on one connection.
  std::chrono::milliseconds idle_time{std::chrono::seconds(5)};
  /// For each wait on a client to take more of an answer.
  std::chrono::milliseconds write_time{std::chrono::seconds(15)};
  /// The bytes of one request, head and body; a check's body is 64 KiB at most.
  std::size_t request_bytes = 96 * 1024;
  std::size_t requests_per_connection = 1000;
  /// Connections served at once; more wait for a worker.
  std::size_t workers = 256;
};

}  // namespace update_server
