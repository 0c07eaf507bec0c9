#include "server/net/connection.h"

#include <algorithm>
#include <variant>

#include "server/http/request_log.h"
#include "server/http/response_head.h"
#include "server/http/short_response.h"

namespace update_server {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t read_size = 16 * 1024;
// What one turn sends at most, so that a large download does not hold others up.
constexpr std::size_t send_budget = 1 << 20;
constexpr auto linger_time = 1s;
constexpr std::size_t linger_bytes = 1 << 20;
constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
// A request whose answer has to wait is answered again at the next look for waits that ran
// out (every 100 ms).
constexpr auto ask_again_after = 50ms;

/// The method and target of a request that is not answered by the endpoint, for its log line.
LoggedRequest described_request(std::string_view input, const Peer& peer) {
  LoggedRequest request{peer.remote_ip, peer.remote_port, {}, {}};
  const std::string_view line = input.substr(0, input.find("\r\n"));
  const auto method_end = line.find(' ');
  request.method = line.substr(0, method_end);
  if (method_end != std::string_view::npos) {
    const std::string_view rest = line.substr(method_end + 1);
    request.target = rest.substr(0, rest.find(' '));
  }
  return request;
}

}  // namespace

Connection::Connection(Transport transport, Peer peer, std::string_view scheme,
                       Responder& responder, LogLines& log, const ConnectionLimits& limits,
                       Clock::time_point now)
    : transport_(std::move(transport)),
      peer_(std::move(peer)),
      scheme_(scheme),
      responder_(&responder),
      log_(&log),
      limits_(limits),
      deadline_(now + limits.request_time),
      framer_(limits.framing) {}

std::optional<Wait> Connection::advance(Clock::time_point now) {
  return run(step(now), now);
}

std::optional<Wait> Connection::expire(Clock::time_point now) {
  if (phase_ == Phase::Parked) {
    if (now < deadline_)
      return advance(now);
    refuse(503, "a release file is still being read; try again");
    return run(Step::next(), now);
  }
  if (phase_ != Phase::Reading)
    return std::nullopt;
  // A client that has not begun a request is let go quietly; one that began and did not
  // finish is told why.
  if (!request_begun_) {
    transport_.finish_sending();
    return std::nullopt;
  }
  refuse(408, "request not received in time");
  return run(Step::next(), now);
}

bool Connection::idle() const {
  return phase_ == Phase::Handshake || phase_ == Phase::Lingering ||
         (phase_ == Phase::Reading && !request_begun_);
}

std::optional<Wait> Connection::run(Step step, Clock::time_point now) {
  // Pipelined requests are answered one after another here, not by calls within calls.
  while (step.kind == Step::Kind::Next)
    step = this->step(now);
  if (step.kind == Step::Kind::End)
    return std::nullopt;
  return step.wait;
}

Connection::Step Connection::step(Clock::time_point now) {
  switch (phase_) {
    case Phase::Handshake:
      return shake_hands();
    case Phase::Reading:
      return read_request(now);
    case Phase::Parked:
      return answer_request(parked_size_, now);
    case Phase::Writing:
      return write_answer(now);
    case Phase::Lingering:
      return linger();
  }
  return Step::end();
}

Connection::Step Connection::shake_hands() {
  switch (transport_.handshake()) {
    case Io::Done:
      phase_ = Phase::Reading;
      return Step::next();
    case Io::WantRead:
      return Step::waiting(platform::Interest::Read, deadline_);
    case Io::WantWrite:
      return Step::waiting(platform::Interest::Write, deadline_);
    default:
      return Step::end();
  }
}

Io Connection::read_input() {
  // No more than a request may take on the wire: the framer refuses a request that has not
  // ended by then, so a full buffer never leaves the socket ready and unread.
  char buffer[read_size];
  drained_ = false;
  while (input_.size() < limits_.framing.wire_bytes()) {
    std::size_t received = 0;
    const Io result = transport_.receive(buffer, sizeof buffer, received);
    if (result != Io::Done) {
      drained_ = result == Io::WantRead;
      return result;
    }
    input_.append(buffer, received);
    // A short read has taken all there was, unless TLS read ahead; what comes later, the
    // poller reports.
    if (transport_.is_tls() ? !transport_.holds_input() : received < sizeof buffer) {
      drained_ = true;
      return Io::WantRead;
    }
  }
  return Io::WantRead;
}

Connection::Step Connection::read_request(Clock::time_point now) {
  const Io input = read_input();
  if (!input_.empty() && !request_begun_) {
    request_begun_ = true;
    // The first request's time runs from the connection's start, the TLS handshake included.
    if (served_ > 0)
      deadline_ = now + limits_.request_time;
  }
  if (!input_.empty()) {
    const Framing framing = framer_.scan(input_);
    if (const auto* framed = std::get_if<FramedRequest>(&framing)) {
      return answer_request(framed->size, now);
    }
    if (const auto* refused = std::get_if<FramingRefusal>(&framing)) {
      refuse(refused->status, refused->reason);
      return Step::next();
    }
    const auto& partial = std::get<PartialRequest>(framing);
    if (partial.expects_continue && !continue_sent_) {
      continue_sent_ = true;
      answer_.append(continue_line);
      if (answer_.send(transport_, send_budget) == Io::Failed)
        return Step::end();
    }
  }
  if (input == Io::WantRead || input == Io::WantWrite) {
    return Step::waiting(
        input == Io::WantRead ? platform::Interest::Read : platform::Interest::Write, deadline_);
  }
  // The client went away before it finished a request.
  return Step::end();
}

Connection::Step Connection::answer_request(std::size_t size, Clock::time_point now) {
  const bool last = served_ + 1 == limits_.requests_per_connection;
  const ReceivedRequest request{std::string_view(input_).substr(0, size), peer_, socket(),
                                continue_sent_, last};
  const AfterAnswer after = responder_->answer(request, next_answer_);
  if (after == AfterAnswer::AskAgain) {
    // Not read from the socket meanwhile: what the client sends next waits there.
    next_answer_.clear();
    phase_ = Phase::Parked;
    parked_size_ = size;
    return Step::waiting(std::nullopt, std::min(deadline_, now + ask_again_after));
  }
  ++served_;
  answer_.take(next_answer_);
  close_after_answer_ = after == AfterAnswer::Close || last;
  input_.erase(0, size);
  framer_.reset();
  continue_sent_ = false;
  phase_ = Phase::Writing;
  return Step::next();
}

void Connection::refuse(int status, const std::string& reason) {
  const ShortResponse refusal = ShortResponse::refusal(status, reason);
  std::string& bytes = answer_.bytes();
  append_short_response_head(bytes, refusal, {.close = true});
  bytes += refusal.body;
  log_->add_request(scheme_, described_request(input_, peer_), status, refusal.note());
  responder_->refused(status);
  input_.clear();
  close_after_answer_ = true;
  phase_ = Phase::Writing;
}

Connection::Step Connection::write_answer(Clock::time_point now) {
  switch (answer_.send(transport_, send_budget)) {
    case Io::Done:
      break;
    case Io::WantRead:
      return Step::waiting(platform::Interest::Read, now + limits_.write_time);
    case Io::WantWrite:
      return Step::waiting(platform::Interest::Write, now + limits_.write_time);
    default:
      return Step::end();
  }
  if (close_after_answer_) {
    // The client reads the answer only if the connection is not reset under it: the server
    // stops sending, then drops what still comes, for a moment.
    transport_.finish_sending();
    phase_ = Phase::Lingering;
    deadline_ = now + linger_time;
    return Step::next();
  }
  phase_ = Phase::Reading;
  request_begun_ = false;
  deadline_ = now + limits_.idle_time;
  // The client sends its next request only once it has this answer: a read now would find
  // nothing, and the poller tells when there is something.
  if (drained_ && input_.empty())
    return Step::waiting(platform::Interest::Read, deadline_);
  return Step::next();
}

Connection::Step Connection::linger() {
  while (discarded_ < linger_bytes) {
    std::size_t discarded = 0;
    const Io result = transport_.discard(discarded);
    if (result == Io::WantRead)
      return Step::waiting(platform::Interest::Read, deadline_);
    if (result != Io::Done)
      return Step::end();
    discarded_ += discarded;
  }
  return Step::end();
}

}  // namespace update_server
