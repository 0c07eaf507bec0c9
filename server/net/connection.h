#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/poller.h"
#include "server/http/request_framing.h"
#include "server/http/request_log.h"
#include "server/net/connection_limits.h"
#include "server/net/peer.h"
#include "server/net/send_queue.h"
#include "server/net/transport.h"

namespace update_server {

using Clock = std::chrono::steady_clock;

/// One whole request, as its connection read it.
struct ReceivedRequest {
  std::string_view bytes;  // exactly the request's, head and body
  const Peer& peer;
  int socket;
  bool continue_sent;  // the client was told "100 Continue" already
  bool last;           // the connection's last request
};

/// What comes after an answer.
enum class AfterAnswer {
  KeepOpen,
  Close,  // the connection ends after the answer (also when it cannot go on)
  /// The answer waits for something that takes long, not done on this thread: it is dropped,
  /// and the request answered again a little later. Nothing of it was logged or counted.
  AskAgain,
};

/// Answers the requests of one listener's connections on one serving thread, and is used by
/// that thread alone.
class Responder {
 public:
  virtual ~Responder() = default;
  /// Answers the request into the queue, and logs it once the answer is given.
  virtual AfterAnswer answer(const ReceivedRequest& request, SendQueue& answer) = 0;
  /// The connection refused a request itself, with this status: one it could not read, or
  /// one that waited too long for its answer.
  virtual void refused(int status) = 0;
};

/// Where a connection's requests are answered: the scheme, for the log, and a responder for
/// each serving thread, which writes its log lines to that thread's log.
struct Endpoint {
  std::string scheme;  // "https" or "http"
  std::function<std::unique_ptr<Responder>(LogLines& log)> responder;
};

/// What a connection waits for next, and until when.
struct Wait {
  /// Nothing: not the socket, only the time.
  std::optional<platform::Interest> interest;
  Clock::time_point until;
};

/// One client connection, moved on as far as its socket allows whenever it is ready, without
/// ever waiting on it: the TLS handshake, the reading of a whole request, its answer (by the
/// endpoint, into a queue that goes out as the client takes it), and at the end a moment in
/// which what the client still sends is read and dropped, so that it gets the last answer.
class Connection {
 public:
  /// The responder and the log are the serving thread's, and outlive the connection.
  Connection(Transport transport, Peer peer, std::string_view scheme, Responder& responder,
             LogLines& log, const ConnectionLimits& limits, Clock::time_point now);

  int socket() const { return transport_.socket(); }
  const Peer& peer() const { return peer_; }
  /// Whether the next step is the costly first one of a TLS handshake.
  bool opening() const { return phase_ == Phase::Handshake && transport_.awaits_hello(); }

  /// Makes what progress the socket allows: nothing when the connection is over.
  std::optional<Wait> advance(Clock::time_point now);
  /// Its wait's time has run out.
  std::optional<Wait> expire(Clock::time_point now);
  /// Nothing of the client's is under way: it has not begun a request (nor finished its TLS
  /// handshake), or it has its last answer. Closing it loses no request.
  bool idle() const;

 private:
  enum class Phase { Handshake, Reading, Parked, Writing, Lingering };

  /// What one phase's step came to: a wait, the end, or the next phase at once.
  struct Step {
    enum class Kind { Wait, End, Next };
    Kind kind;
    Wait wait{};
    static Step waiting(std::optional<platform::Interest> interest, Clock::time_point until) {
      return {Kind::Wait, {interest, until}};
    }
    static Step end() { return {Kind::End}; }
    static Step next() { return {Kind::Next}; }
  };

  std::optional<Wait> run(Step step, Clock::time_point now);
  Step step(Clock::time_point now);
  Step shake_hands();
  /// Reads what has come, up to what a request may take; says what the next read needs.
  Io read_input();
  Step read_request(Clock::time_point now);
  /// Answers the request of the given size at the input's start.
  Step answer_request(std::size_t size, Clock::time_point now);
  void refuse(int status, const std::string& reason);
  Step write_answer(Clock::time_point now);
  Step linger();

  Transport transport_;
  Peer peer_;
  std::string_view scheme_;
  Responder* responder_;
  LogLines* log_;
  ConnectionLimits limits_;
  Phase phase_ = Phase::Handshake;
  Clock::time_point deadline_;
  std::string input_;
  RequestFramer framer_;
  SendQueue answer_;
  SendQueue next_answer_;        // empty but for the time an answer is made
  std::size_t parked_size_ = 0;  // of the request that waits to be answered again
  std::size_t served_ = 0;
  bool request_begun_ = false;
  bool continue_sent_ = false;
  bool close_after_answer_ = false;
  // The last read took all the socket had, and the TLS session holds no more of it either.
  bool drained_ = false;
  std::size_t discarded_ = 0;
};

}  // namespace update_server
