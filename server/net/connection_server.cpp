#include "server/net/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "platform/poller.h"
#include "server/http/request_log.h"

namespace update_server {
namespace {

using namespace std::chrono_literals;

// How often waits that ran out of time are looked for; every limit is this much later at most.
constexpr auto sweep_interval = 100ms;
constexpr std::size_t ready_batch = 64;
// The log lines a busy serving thread gathers before it writes them: at a write a turn, the
// threads queued for the log under load.
constexpr std::size_t log_batch = 32 * 1024;
// Connections taken from one listener in one turn, so that the thread's others get a turn.
constexpr int accept_batch = 64;
// A handshake's first step (key exchange, signature) costs the thread as much as many answers:
// after the first, a turn takes on more of them only until this much of it went to them.
constexpr auto opening_budget = 500us;

void describe_address(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

/// The two ends of the connection, and the name its client is counted under.
Peer describe_peer(int socket, unsigned ipv6_prefix_length, std::string& counted_as) {
  Peer peer;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe_address(address, peer.remote_ip, peer.remote_port);
    counted_as = counted_address(address, ipv6_prefix_length);
  }
  length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    describe_address(address, peer.local_ip, peer.local_port);
  return peer;
}

bool prepare_socket(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
    return false;
  // The client waits for each answer: it goes out at once, not held back for an earlier
  // segment's acknowledgement.
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

}  // namespace

/// One thread's poller and the connections it accepted.
class ConnectionServer::Loop {
 public:
  Loop(ConnectionServer& server, platform::Poller poller)
      : server_(server), poller_(std::move(poller)), next_token_(server.listeners_.size()) {
    for (const Listener& listener : server.listeners_)
      responders_.push_back(listener.endpoint.responder(log_));
  }

  shared::IoResult<void> watch_listeners();
  void run();

 private:
  struct Slot {
    std::unique_ptr<Connection> connection;
    std::string counted_as;
    std::optional<platform::Interest> watched;
    Clock::time_point until;
  };

  void accept_clients(std::size_t listener);
  void start_connection(std::size_t listener, shared::sys::FileDescriptor socket);
  /// Moves the connection on, unless it closed earlier in this turn.
  void advance(std::uint64_t token);
  /// The handshakes put off in this turn, as many as its budget allows.
  void open_connections();
  void settle(std::uint64_t token, Slot& slot, std::optional<Wait> wait);
  /// Makes room for a connection: closes the idle one of this thread's whose wait ends first.
  bool drop_idle_connection();
  /// Closes this thread's idle connections, those whose waits end first, while the server
  /// holds more than it may.
  void drop_idle_connections_over_limit();
  void sweep(Clock::time_point now);

  ConnectionServer& server_;
  platform::Poller poller_;
  // Before the responders, which write to it.
  LogLines log_;
  // One for each listener, in the listeners' order.
  std::vector<std::unique_ptr<Responder>> responders_;
  std::unordered_map<std::uint64_t, Slot> connections_;
  std::uint64_t next_token_;
  // Connections of this turn whose handshake is to begin: they go after those with requests.
  std::vector<std::uint64_t> openings_;
  // Listeners that could not accept for want of descriptors or memory: not watched until the
  // next sweep, as accepting again at once would find the same.
  std::vector<std::size_t> paused_;
};

shared::IoResult<void> ConnectionServer::Loop::watch_listeners() {
  for (std::size_t listener = 0; listener < server_.listeners_.size(); ++listener) {
    if (auto watched = poller_.watch_shared(server_.listeners_[listener].socket.get(), listener);
        !watched) {
      return watched;
    }
  }
  return {};
}

void ConnectionServer::Loop::run() {
  std::array<platform::Readiness, ready_batch> ready;
  auto next_sweep = Clock::now() + sweep_interval;
  while (!server_.stopping_) {
    // Lines not yet written go out once nothing is ready, before the thread waits.
    const bool lines_waiting = !log_.pending().empty();
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Clock::now());
    const auto count = poller_.wait(
        ready, lines_waiting ? 0 : static_cast<int>(std::max<std::int64_t>(wait_ms.count(), 0)));
    if (count && *count == 0 && lines_waiting) {
      log_.flush();
      continue;
    }
    if (!count) {
      std::fprintf(stderr, "update-server: waiting for connections: %s\n",
                   count.error().reason().c_str());
      std::this_thread::sleep_for(sweep_interval);
    }
    for (std::size_t i = 0; count && i < *count; ++i) {
      const std::uint64_t token = ready[i].token;
      if (token < server_.listeners_.size()) {
        accept_clients(token);
        continue;
      }
      const auto it = connections_.find(token);
      if (it != connections_.end() && it->second.connection->opening())
        openings_.push_back(token);
      else
        advance(token);
    }
    open_connections();
    if (const auto now = Clock::now(); now >= next_sweep) {
      sweep(now);
      next_sweep = now + sweep_interval;
    }
    if (log_.pending().size() >= log_batch)
      log_.flush();
  }
  log_.flush();
}

void ConnectionServer::Loop::advance(std::uint64_t token) {
  const auto it = connections_.find(token);
  if (it != connections_.end())
    settle(token, it->second, it->second.connection->advance(Clock::now()));
}

void ConnectionServer::Loop::open_connections() {
  // Those left over are still ready: the poller reports them again at once, and the answers
  // that became due meanwhile go out before them.
  const auto start = Clock::now();
  for (std::size_t i = 0; i < openings_.size(); ++i) {
    if (i > 0 && Clock::now() - start >= opening_budget)
      break;
    advance(openings_[i]);
  }
  openings_.clear();
}

void ConnectionServer::Loop::accept_clients(std::size_t listener) {
  const int listening = server_.listeners_[listener].socket.get();
  for (int i = 0; i < accept_batch; ++i) {
    const int socket = ::accept(listening, nullptr, nullptr);
    if (socket >= 0) {
      start_connection(listener, shared::sys::FileDescriptor(socket));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR && errno != ECONNABORTED) {
      poller_.forget(listening);
      paused_.push_back(listener);
      return;
    }
  }
}

void ConnectionServer::Loop::start_connection(std::size_t listener,
                                              shared::sys::FileDescriptor socket) {
  if (!prepare_socket(socket.get()))
    return;
  std::string counted_as;
  Peer peer = describe_peer(socket.get(), server_.limits_.ipv6_prefix_length, counted_as);
  TlsSession tls;
  if (SSL_CTX* context = server_.listeners_[listener].tls) {
    tls.reset(SSL_new(context));
    if (!tls || SSL_set_fd(tls.get(), socket.get()) != 1)
      return;
    SSL_set_accept_state(tls.get());
  }
  // A trusted proxy's connection counts for the clients it serves (ClientGate), not for the
  // proxy's address: here, under a name of its own, it counts against the server's limit only.
  if (server_.clients_ && server_.clients_->proxies().contains(peer.remote_ip))
    counted_as += " socket " + std::to_string(socket.get());
  // Over its address's share a connection is closed as it comes. Over the server's, it takes
  // the place of an idle one: of this thread's, or else of one that another thread closes at
  // its next sweep; it is closed as it comes only once the server is well over its limit.
  const std::size_t limit = server_.limits_.max_connections;
  Admission admitted = server_.admit(counted_as, limit);
  if (admitted == Admission::ServerFull) {
    // Each thread may be without an idle connection of its own at first.
    const std::size_t overflow = limit / 8 + server_.loops_.size();
    admitted = drop_idle_connection() ? server_.admit(counted_as, limit)
                                      : server_.admit(counted_as, limit + overflow);
  }
  if (admitted != Admission::Admitted)
    return;
  const auto now = Clock::now();
  const std::uint64_t token = next_token_++;
  Slot& slot = connections_[token];
  slot.counted_as = std::move(counted_as);
  slot.connection =
      std::make_unique<Connection>(Transport(std::move(socket), std::move(tls)), std::move(peer),
                                   server_.listeners_[listener].endpoint.scheme,
                                   *responders_[listener], log_, server_.limits_, now);
  settle(token, slot, Wait{platform::Interest::Read, now + server_.limits_.request_time});
}

void ConnectionServer::Loop::settle(std::uint64_t token, Slot& slot, std::optional<Wait> wait) {
  if (wait && !wait->interest && slot.watched) {
    // Waiting for time alone: a socket that the client made ready would be reported for ever.
    poller_.forget(slot.connection->socket());
    slot.watched.reset();
  } else if (wait && wait->interest && slot.watched != wait->interest) {
    if (poller_.watch(slot.connection->socket(), token, *wait->interest))
      slot.watched = wait->interest;
    else
      wait.reset();
  }
  if (!wait) {
    // Closing the socket takes it out of the poller.
    server_.leave(slot.counted_as);
    if (server_.clients_)
      server_.clients_->leave(slot.connection->socket());
    connections_.erase(token);
    return;
  }
  slot.until = wait->until;
}

bool ConnectionServer::Loop::drop_idle_connection() {
  // Only where the server holds all it may: a look through this thread's connections.
  auto chosen = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second.connection->idle() &&
        (chosen == connections_.end() || it->second.until < chosen->second.until))
      chosen = it;
  }
  if (chosen == connections_.end())
    return false;
  settle(chosen->first, chosen->second, std::nullopt);
  return true;
}

void ConnectionServer::Loop::drop_idle_connections_over_limit() {
  if (!server_.over_limit())
    return;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> idle;
  for (const auto& [token, slot] : connections_) {
    if (slot.connection->idle())
      idle.emplace_back(slot.until, token);
  }
  std::ranges::sort(idle);
  for (const auto& [until, token] : idle) {
    if (!server_.over_limit())
      return;
    settle(token, connections_.at(token), std::nullopt);
  }
}

void ConnectionServer::Loop::sweep(Clock::time_point now) {
  for (const std::size_t listener : paused_) {
    if (!poller_.watch_shared(server_.listeners_[listener].socket.get(), listener))
      return;
  }
  paused_.clear();
  std::vector<std::uint64_t> expired;
  for (const auto& [token, slot] : connections_) {
    if (slot.until <= now)
      expired.push_back(token);
  }
  for (const std::uint64_t token : expired) {
    Slot& slot = connections_.at(token);
    settle(token, slot, slot.connection->expire(now));
  }
  drop_idle_connections_over_limit();
}

shared::IoResult<std::unique_ptr<ConnectionServer>> ConnectionServer::create(
    std::vector<Listener> listeners, const ConnectionLimits& limits, std::size_t threads,
    ClientGate* clients) {
  std::unique_ptr<ConnectionServer> server(new ConnectionServer(std::move(listeners), limits));
  server->clients_ = clients;
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto poller = platform::Poller::create();
    if (!poller)
      return std::unexpected(poller.error());
    auto loop = std::make_unique<Loop>(*server, std::move(*poller));
    if (auto watched = loop->watch_listeners(); !watched)
      return std::unexpected(watched.error());
    server->loops_.push_back(std::move(loop));
  }
  return server;
}

ConnectionServer::ConnectionServer(std::vector<Listener> listeners, const ConnectionLimits& limits)
    : listeners_(std::move(listeners)),
      limits_(limits),
      addresses_(limits.connections_per_address) {}

ConnectionServer::~ConnectionServer() {
  // Only a server whose threads have ended, or never began, is destroyed.
  stopping_ = true;
  for (auto& thread : threads_)
    thread.join();
}

void ConnectionServer::start() {
  for (auto& loop : loops_) {
    threads_.emplace_back([this, &loop] {
      loop->run();
      const std::lock_guard lock(finished_guard_);
      ++finished_;
      finished_changed_.notify_all();
    });
  }
}

bool ConnectionServer::stop(std::chrono::milliseconds grace) {
  stopping_ = true;
  std::unique_lock lock(finished_guard_);
  // A thread caught in a step that does not end must not keep the server from stopping.
  if (!finished_changed_.wait_for(lock, grace, [this] { return finished_ == threads_.size(); }))
    return false;
  lock.unlock();
  for (auto& thread : threads_)
    thread.join();
  threads_.clear();
  loops_.clear();
  return true;
}

Admission ConnectionServer::admit(std::string_view address, std::size_t ceiling) {
  const std::lock_guard lock(addresses_guard_);
  return addresses_.add(address, ceiling);
}

bool ConnectionServer::over_limit() {
  const std::lock_guard lock(addresses_guard_);
  return limits_.max_connections != 0 && addresses_.total() > limits_.max_connections;
}

void ConnectionServer::leave(std::string_view address) {
  const std::lock_guard lock(addresses_guard_);
  addresses_.remove(address);
}

}  // namespace update_server
