#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.h"

namespace test_support {

/// A TCP relay on 127.0.0.1 in front of a server on another loopback port that breaks
/// connections off part way through the server's reply, as a flaky network does.
class CuttingRelay {
 public:
  /// After how many bytes from the server a connection is cut (none: never), by what the
  /// client had sent on it when the server's first bytes came.
  using CutAfter = std::function<std::optional<std::uint64_t>(const std::string& request)>;

  /// Listens on a free port. Throws when it cannot.
  CuttingRelay(std::uint16_t upstream_port, CutAfter cut_after);
  /// Closes every connection and joins every thread.
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  /// "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;
  /// The bytes relayed from the server, over all connections so far.
  std::uint64_t bytes_from_server() const;
  /// What the client sent on each connection, in the order they came.
  std::vector<std::string> requests() const;

 private:
  /// Connects to the server and relays between the two.
  void serve(int client);
  void relay(std::size_t connection, int client, int server);

  std::uint16_t upstream_port_;
  CutAfter cut_after_;

  mutable std::mutex mutex_;
  std::uint64_t bytes_from_server_ = 0;
  std::vector<std::string> requests_;
  LoopbackAcceptor acceptor_;  // last: its threads use the members above
};

}  // namespace test_support
