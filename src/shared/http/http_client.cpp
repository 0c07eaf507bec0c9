#include "shared/http/http_client.h"

#include <curl/curl.h>

#include <array>

#include "shared/http/gzip_decoder.h"
#include "shared/http/header_fields.h"
#include "shared/http/libcurl_version.h"
#include "shared/http/target.h"
#include "shared/http/without_credentials.h"
#include "shared/http/worker.h"

namespace shared::http {

HttpError HttpError::transport(std::string diagnostic, std::optional<std::string> url) {
  return HttpError(std::move(diagnostic), std::move(url));
}

HttpError HttpError::io(const IoError& error, std::optional<std::string> url) {
  return HttpError("Io(" + error.describe() + ")", std::move(url));
}

HttpError HttpError::json(std::string report) {
  return HttpError("Json(" + report + ")", std::nullopt);
}

HttpError HttpError::status(int code, std::string url) {
  return HttpError("Status(" + std::to_string(code) + ")", std::move(url));
}

std::string HttpError::describe() const {
  std::string text = "Error(" + kind_;
  if (url_)
    text += ", \"" + *url_ + "\"";
  // curl's diagnostics may quote a proxy string whole; its password must not be shown.
  return without_credentials(text + ")", proxy_variables());
}

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Response::Response(std::shared_ptr<Worker> worker, ResponseHead head)
    : worker_(std::move(worker)), head_(std::move(head)) {}

// Defined here, where GzipDecoder is a complete type, because the header only declares it and
// unique_ptr needs the whole type to delete it.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

HttpResult<std::size_t> Response::read(std::span<std::byte> buffer) {
  // Each call starts a new time limit, so a slow body may take longer in total as long as every
  // read is answered in time.
  return read_until(buffer, Clock::now() + worker_->request_timeout());
}

HttpResult<std::string> Response::read_to_end(std::size_t limit) {
  // Fixed once for the whole body, unlike in read.
  const auto deadline = Clock::now() + worker_->request_timeout();
  std::string body;
  std::array<std::byte, 16384> piece;
  for (;;) {
    // A body that never stops coming must not outlast the deadline either.
    if (Clock::now() >= deadline)
      return std::unexpected(timed_out(std::nullopt));
    HttpResult<std::size_t> count = read_until(piece, deadline);
    if (!count)
      return std::unexpected(std::move(count.error()));
    if (*count == 0)
      return body;
    // body never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held,
    // a piece of 2 fits and a piece of 3 fails.
    if (*count > limit - body.size()) {
      return std::unexpected(
          HttpError::io(IoError::custom(ErrorKind::InvalidData,
                                        "body longer than " + std::to_string(limit) + " bytes"),
                        std::nullopt));
    }
    body.append(reinterpret_cast<const char*>(piece.data()), *count);
  }
}

HttpResult<std::size_t> Response::read_until(std::span<std::byte> buffer,
                                             Clock::time_point deadline) {
  if (!gzip_)
    return worker_->read_body(buffer, deadline);
  return gzip_->read(
      buffer, [&](std::span<std::byte> space) { return worker_->read_body(space, deadline); });
}

HttpResult<Client> Client::create(ClientSettings settings) {
  // A static local is initialised once, even with several threads creating clients, and later
  // calls see the same result, a failure included.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK)
    return std::unexpected(HttpError::transport(curl_easy_strerror(global), std::nullopt));
  HttpResult<std::shared_ptr<Worker>> worker = Worker::start(std::move(settings));
  if (!worker)
    return std::unexpected(std::move(worker.error()));
  return Client(std::move(*worker));
}

HttpResult<Response> Client::send(Request request) && {
  HttpResult<Target> target = parse_target(request.url);
  if (!target)
    return std::unexpected(std::move(target.error()));
  // The clock starts before the worker gets the request, so connecting counts towards the limit as
  // well.
  const auto deadline = Clock::now() + worker_->request_timeout();
  worker_->submit(std::move(request), std::move(*target));
  return receive(std::move(worker_), deadline);
}

namespace {

// Whether this libcurl can stop a request between its connection and its first byte (the
// libcurl of macOS 11 cannot).
bool can_hold_requests() {
#if CURL_AT_LEAST_VERSION(7, 80, 0)
  return libcurl_is_at_least(7, 80, 0);
#else
  // Built against older headers, the answer is no, whichever library is loaded.
  return false;
#endif
}

}  // namespace

HttpResult<PreparedRequest> Client::prepare(Request request) && {
  // The URL is not checked on this path; a bad one is reported by send instead.
  if (!can_hold_requests())
    return PreparedRequest(std::move(worker_), std::move(request));
  HttpResult<Target> target = parse_target(request.url);
  if (!target)
    return std::unexpected(std::move(target.error()));
  worker_->submit(std::move(request), std::move(*target), Worker::Hold::UntilReleased);
  return PreparedRequest(std::move(worker_), std::nullopt);
}

HttpResult<Response> PreparedRequest::send(std::string body) && {
  // Nothing has been submitted yet, so this is an ordinary send that connects only now.
  if (unsent_) {
    unsent_->body = std::move(body);
    return Client(std::move(worker_)).send(std::move(*unsent_));
  }
  // The limit runs from here, not from prepare, so the time the caller took to make the body is
  // not counted.
  const auto deadline = Clock::now() + worker_->request_timeout();
  worker_->release(std::move(body));
  return Client::receive(std::move(worker_), deadline);
}

HttpResult<Response> Client::receive(std::shared_ptr<Worker> worker, Clock::time_point deadline) {
  HttpResult<ResponseHead> head = worker->wait_for_head(deadline);
  if (!head)
    return std::unexpected(std::move(head.error()));

  Response response(std::move(worker), std::move(*head));
  // Exactly "gzip" is decoded; an empty body announced as such has nothing to decode.
  const bool gzip = response.header("content-encoding") == "gzip" ||
                    response.header("transfer-encoding") == "gzip";
  if (gzip && response.header("content-length") != "0") {
    HttpResult<std::unique_ptr<GzipDecoder>> decoder = GzipDecoder::create();
    if (!decoder)
      return std::unexpected(std::move(decoder.error()));
    response.gzip_ = std::move(*decoder);
  }
  return response;
}

}  // namespace shared::http
