#include "connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace update_server {
namespace {

using namespace std::chrono_literals;

// How often waits that ran out of time are looked for; every limit is this much later at most.
constexpr auto sweep_interval = 100ms;
// A thread looks up from its wait this often, to see whether the server stops.
constexpr int wait_ms = 100;
// Readiness taken at once by one thread: few, so that the others share the work.
constexpr std::size_t ready_batch = 4;
// Connections taken from one listener in one turn, so that others get a turn.
constexpr int accept_batch = 64;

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

struct ConnectionServer::Entry {
  enum class State { Parked, Busy, Closed };

  Entry(std::uint64_t token, Connection connection)
      : token(token), connection(std::move(connection)) {}

  /// Takes the connection for the calling thread, if no other has it.
  bool claim() {
    State parked = State::Parked;
    return state.compare_exchange_strong(parked, State::Busy);
  }

  const std::uint64_t token;
  Connection connection;
  std::atomic<State> state = State::Busy;
  // A readiness report came while another thread had the connection.
  std::atomic<bool> missed = false;
  std::atomic<Clock::rep> until{0};
};

shared::IoResult<std::unique_ptr<ConnectionServer>> ConnectionServer::create(
    std::vector<Listener> listeners, const ConnectionLimits& limits) {
  auto poller = platform::Poller::create();
  if (!poller)
    return std::unexpected(poller.error());
  return std::unique_ptr<ConnectionServer>(
      new ConnectionServer(std::move(*poller), std::move(listeners), limits));
}

ConnectionServer::ConnectionServer(platform::Poller poller, std::vector<Listener> listeners,
                                   const ConnectionLimits& limits)
    : poller_(std::move(poller)),
      listeners_(std::move(listeners)),
      limits_(limits),
      addresses_(limits.connections_per_address),
      next_token_(listeners_.size()) {}

ConnectionServer::~ConnectionServer() {
  stop();
}

void ConnectionServer::start(std::size_t threads) {
  for (std::size_t listener = 0; listener < listeners_.size(); ++listener)
    arm_listener(listener);
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { work(); });
  threads_.emplace_back([this] { sweep(); });
}

void ConnectionServer::stop() {
  stopping_ = true;
  for (auto& thread : threads_)
    thread.join();
  threads_.clear();
  const std::lock_guard lock(guard_);
  connections_.clear();
}

void ConnectionServer::arm_listener(std::size_t listener) {
  if (!poller_.arm(listeners_[listener].socket.get(), listener, platform::Interest::Read)) {
    const std::lock_guard lock(guard_);
    paused_.push_back(listener);
  }
}

void ConnectionServer::work() {
  std::array<platform::Readiness, ready_batch> ready;
  while (!stopping_) {
    const auto count = poller_.wait(ready, wait_ms);
    if (!count) {
      std::fprintf(stderr, "update-server: waiting for connections: %s\n",
                   count.error().describe().c_str());
      std::this_thread::sleep_for(sweep_interval);
      continue;
    }
    for (std::size_t i = 0; i < *count; ++i) {
      if (ready[i].token < listeners_.size())
        accept_clients(ready[i].token);
      else
        serve(ready[i].token);
    }
  }
}

void ConnectionServer::accept_clients(std::size_t listener) {
  for (int i = 0; i < accept_batch; ++i) {
    const int socket = ::accept(listeners_[listener].socket.get(), nullptr, nullptr);
    if (socket >= 0) {
      start_connection(listener, shared::sys::FileDescriptor(socket));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Out of descriptors or memory: accepting again at once would find the same.
      const std::lock_guard lock(guard_);
      paused_.push_back(listener);
      return;
    }
    break;
  }
  arm_listener(listener);
}

void ConnectionServer::start_connection(std::size_t listener, shared::sys::FileDescriptor socket) {
  if (!prepare_socket(socket.get()))
    return;
  Peer peer = describe_peer(socket.get());
  TlsSession tls;
  if (listeners_[listener].tls) {
    tls.reset(SSL_new(listeners_[listener].tls));
    if (!tls || SSL_set_fd(tls.get(), socket.get()) != 1)
      return;
    SSL_set_accept_state(tls.get());
  }
  const auto now = Clock::now();
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard lock(guard_);
    // Over its address's share the connection is closed at once.
    if (!addresses_.add(peer.remote_ip))
      return;
    const std::uint64_t token = next_token_++;
    entry = std::make_shared<Entry>(
        token, Connection(Transport(std::move(socket), std::move(tls)), std::move(peer),
                          listeners_[listener].endpoint, limits_, now));
    connections_.emplace(token, entry);
  }
  settle(entry, Wait{platform::Interest::Read, now + limits_.request_time});
}

void ConnectionServer::serve(std::uint64_t token) {
  std::shared_ptr<Entry> entry;
  {
    const std::lock_guard lock(guard_);
    const auto it = connections_.find(token);
    if (it == connections_.end())
      return;
    entry = it->second;
  }
  if (!entry->claim()) {
    // Its holder looks at this once it lets the connection go.
    entry->missed = true;
    if (!entry->claim())
      return;
  }
  settle(entry, entry->connection.advance(Clock::now()));
}

void ConnectionServer::settle(const std::shared_ptr<Entry>& entry, std::optional<Wait> wait) {
  while (true) {
    if (!wait) {
      close(entry);
      return;
    }
    entry->until = wait->until.time_since_epoch().count();
    if (!poller_.arm(entry->connection.socket(), entry->token, wait->interest)) {
      close(entry);
      return;
    }
    entry->state = Entry::State::Parked;
    // A report that came while this thread had the connection was dropped by its thread.
    if (!entry->missed.exchange(false) || !entry->claim())
      return;
    wait = entry->connection.advance(Clock::now());
  }
}

void ConnectionServer::release(const std::shared_ptr<Entry>& entry) {
  entry->state = Entry::State::Parked;
  if (entry->missed.exchange(false) && entry->claim())
    settle(entry, entry->connection.advance(Clock::now()));
}

void ConnectionServer::close(const std::shared_ptr<Entry>& entry) {
  entry->state = Entry::State::Closed;
  poller_.forget(entry->connection.socket());
  const std::lock_guard lock(guard_);
  addresses_.remove(entry->connection.peer().remote_ip);
  connections_.erase(entry->token);
}

void ConnectionServer::sweep() {
  while (!stopping_) {
    std::this_thread::sleep_for(sweep_interval);
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Entry>> expired;
    std::vector<std::size_t> paused;
    {
      const std::lock_guard lock(guard_);
      for (const auto& [token, entry] : connections_) {
        if (entry->state == Entry::State::Parked &&
            entry->until.load() <= now.time_since_epoch().count()) {
          expired.push_back(entry);
        }
      }
      paused.swap(paused_);
    }
    for (const std::size_t listener : paused)
      arm_listener(listener);
    for (const auto& entry : expired) {
      if (!entry->claim())
        continue;
      // Its holder may have given it a new wait meanwhile.
      if (entry->until.load() > now.time_since_epoch().count())
        release(entry);
      else
        settle(entry, entry->connection.expire(now));
    }
  }
}

}  // namespace update_server
