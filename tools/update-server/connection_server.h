#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "address_counts.h"
#include "connection.h"
#include "connection_limits.h"
#include "platform/poller.h"
#include "shared/system.h"

namespace update_server {

/// A listening socket and what its connections speak.
struct Listener {
  shared::sys::FileDescriptor socket;  // listening, non-blocking
  SSL_CTX* tls = nullptr;              // null: plain HTTP; else not owned, outlives the server
  Endpoint endpoint;
};

/// Serves the listeners' connections from one poller, on a few threads. A connection takes a
/// thread only while it has bytes to read or room to write; one that waits for its client
/// costs no thread, however long it waits. Waits past their time are ended by a sweep.
class ConnectionServer {
 public:
  [[nodiscard]] static shared::IoResult<std::unique_ptr<ConnectionServer>> create(
      std::vector<Listener> listeners, const ConnectionLimits& limits);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  /// Starts serving on this many threads (and one that sweeps).
  void start(std::size_t threads);
  /// Stops serving and waits for the threads; open connections are closed.
  void stop();

 private:
  struct Entry;

  ConnectionServer(platform::Poller poller, std::vector<Listener> listeners,
                   const ConnectionLimits& limits);
  void work();
  void sweep();
  void accept_clients(std::size_t listener);
  void start_connection(std::size_t listener, shared::sys::FileDescriptor socket);
  void serve(std::uint64_t token);
  /// Parks the connection for its next wait, or closes it; goes on serving it if it became
  /// ready meanwhile.
  void settle(const std::shared_ptr<Entry>& entry, std::optional<Wait> wait);
  void release(const std::shared_ptr<Entry>& entry);
  void close(const std::shared_ptr<Entry>& entry);
  void arm_listener(std::size_t listener);

  platform::Poller poller_;
  std::vector<Listener> listeners_;
  ConnectionLimits limits_;
  std::atomic<bool> stopping_ = false;
  std::vector<std::thread> threads_;

  std::mutex guard_;  // over what follows
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> connections_;
  AddressCounts addresses_;
  std::uint64_t next_token_;
  // Listeners that could not accept for want of descriptors or memory; the sweep retries.
  std::vector<std::size_t> paused_;
};

}  // namespace update_server
