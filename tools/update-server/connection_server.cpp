#include "connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "platform/poller.h"
#include "request_log.h"

namespace update_server {
namespace {

using namespace std::chrono_literals;

// How often waits that ran out of time are looked for; every limit is this much later at most.
constexpr auto sweep_interval = 100ms;
constexpr std::size_t ready_batch = 64;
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

Peer describe_peer(int socket) {
  Peer peer;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    describe_address(address, peer.remote_ip, peer.remote_port);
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
      : server_(server), poller_(std::move(poller)), next_token_(server.listeners_.size()) {}

  shared::IoResult<void> watch_listeners();
  void run();

 private:
  struct Slot {
    std::unique_ptr<Connection> connection;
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
  void sweep(Clock::time_point now);

  ConnectionServer& server_;
  platform::Poller poller_;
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
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Clock::now());
    const auto count =
        poller_.wait(ready, static_cast<int>(std::max<std::int64_t>(wait_ms.count(), 0)));
    if (!count) {
      std::fprintf(stderr, "update-server: waiting for connections: %s\n",
                   count.error().describe().c_str());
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
    flush_log_lines();
  }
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
  Peer peer = describe_peer(socket.get());
  TlsSession tls;
  if (SSL_CTX* context = server_.listeners_[listener].tls) {
    tls.reset(SSL_new(context));
    if (!tls || SSL_set_fd(tls.get(), socket.get()) != 1)
      return;
    SSL_set_accept_state(tls.get());
  }
  // Over its address's share a connection is closed as it comes.
  if (!server_.gate_->admit_connection(socket.get(), peer.remote_ip))
    return;
  const auto now = Clock::now();
  const std::uint64_t token = next_token_++;
  Slot& slot = connections_[token];
  slot.connection =
      std::make_unique<Connection>(Transport(std::move(socket), std::move(tls)), std::move(peer),
                                   server_.listeners_[listener].endpoint, server_.limits_, now);
  settle(token, slot, Wait{platform::Interest::Read, now + server_.limits_.request_time});
}

void ConnectionServer::Loop::settle(std::uint64_t token, Slot& slot, std::optional<Wait> wait) {
  if (wait && slot.watched != wait->interest) {
    if (poller_.watch(slot.connection->socket(), token, wait->interest))
      slot.watched = wait->interest;
    else
      wait.reset();
  }
  if (!wait) {
    // Closing the socket takes it out of the poller.
    server_.gate_->leave(slot.connection->socket());
    connections_.erase(token);
    return;
  }
  slot.until = wait->until;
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
}

shared::IoResult<std::unique_ptr<ConnectionServer>> ConnectionServer::create(
    std::vector<Listener> listeners, const ConnectionLimits& limits, std::size_t threads,
    ClientGate& gate) {
  std::unique_ptr<ConnectionServer> server(
      new ConnectionServer(std::move(listeners), limits, gate));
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

ConnectionServer::ConnectionServer(std::vector<Listener> listeners, const ConnectionLimits& limits,
                                   ClientGate& gate)
    : listeners_(std::move(listeners)), limits_(limits), gate_(&gate) {}

ConnectionServer::~ConnectionServer() {
  stop();
}

void ConnectionServer::start() {
  for (auto& loop : loops_)
    threads_.emplace_back([&loop] { loop->run(); });
}

void ConnectionServer::stop() {
  stopping_ = true;
  for (auto& thread : threads_)
    thread.join();
  threads_.clear();
  loops_.clear();
}

}  // namespace update_server
