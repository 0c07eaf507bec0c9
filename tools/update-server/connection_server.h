#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/system.h"
#include "client_gate.h"
#include "connection.h"
#include "connection_limits.h"

namespace update_server {

/// A listening socket and what its connections speak.
struct Listener {
  shared::sys::FileDescriptor socket;  // listening, non-blocking
  SSL_CTX* tls = nullptr;              // null: plain HTTP; else not owned, outlives the server
  Endpoint endpoint;
};

/// Serves the listeners' connections on a few threads, each with a poller of its own and the
/// connections it accepted. A connection costs its thread work only while bytes come in or the
/// client takes more of an answer; one that waits for its client costs nothing, however long
/// it waits. Each thread ends the waits of its own connections that ran past their time.
class ConnectionServer {
 public:
  /// With this many threads (at least 1); the gate caps the connections of each client.
  [[nodiscard]] static shared::IoResult<std::unique_ptr<ConnectionServer>> create(
      std::vector<Listener> listeners, const ConnectionLimits& limits, std::size_t threads,
      ClientGate& gate);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  void start();
  /// Stops serving and waits for the threads; open connections are closed.
  void stop();

 private:
  class Loop;

  ConnectionServer(std::vector<Listener> listeners, const ConnectionLimits& limits,
                   ClientGate& gate);

  std::vector<Listener> listeners_;
  ConnectionLimits limits_;
  std::atomic<bool> stopping_ = false;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  ClientGate* gate_;
};

}  // namespace update_server
