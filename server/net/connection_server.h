#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/system.h"
#include "server/net/address_counts.h"
#include "server/net/client_gate.h"
#include "server/net/connection.h"
#include "server/net/connection_limits.h"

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
  /// With this many threads (at least 1). clients: where the connections of trusted proxies
  /// are counted for the clients they serve (none: every peer is a client).
  [[nodiscard]] static shared::IoResult<std::unique_ptr<ConnectionServer>> create(
      std::vector<Listener> listeners, const ConnectionLimits& limits, std::size_t threads,
      ClientGate* clients = nullptr);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  void start();
  /// Stops serving and waits up to grace for the threads; open connections are closed. False
  /// when a thread is still busy then: it is left running, and the process is to end without
  /// destroying the server or anything its threads use.
  [[nodiscard]] bool stop(std::chrono::milliseconds grace);

 private:
  class Loop;

  ConnectionServer(std::vector<Listener> listeners, const ConnectionLimits& limits);
  /// Counts a connection from the address, unless it has its share open already or the
  /// server holds ceiling connections in all (0: no limit).
  Admission admit(std::string_view address, std::size_t ceiling);
  void leave(std::string_view address);
  /// More connections are open than the limits allow.
  bool over_limit();

  std::vector<Listener> listeners_;
  ConnectionLimits limits_;
  std::atomic<bool> stopping_ = false;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::mutex finished_guard_;
  std::condition_variable finished_changed_;
  std::size_t finished_ = 0;  // threads whose loop has ended, under finished_guard_
  std::mutex addresses_guard_;
  AddressCounts addresses_;
  ClientGate* clients_ = nullptr;
};

}  // namespace update_server
