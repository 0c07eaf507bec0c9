#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "shared/http/proxy_options.h"
#include "shared/http/response_head.h"

/// A small blocking HTTP/1.1 client over libcurl. Each client runs its own background
/// worker; the calling thread waits on it with deadlines.
namespace shared::http {

/// An error of the HTTP client, shown as `Error(<kind>, "<url>")`, or `Error(<kind>)` when
/// the error names no URL.
class HttpError {
 public:
  /// The transport's own diagnostic: name resolution, connection, TLS, a broken connection,
  /// redirects, a URL that cannot be used.
  static HttpError transport(std::string diagnostic, std::optional<std::string> url);
  /// `Io(<description>)`: a wait that ran out, a body that could not be decoded.
  static HttpError io(const IoError& error, std::optional<std::string> url);
  /// `Json(<report>)`: a body that the caller's decoder rejected.
  static HttpError json(std::string report);
  /// `Status(<code>)`: an answer that the caller does not accept.
  static HttpError status(int code, std::string url);

  std::string describe() const;

 private:
  HttpError(std::string kind, std::optional<std::string> url)
      : kind_(std::move(kind)), url_(std::move(url)) {}

  std::string kind_;
  std::optional<std::string> url_;
};

inline std::string describe(const HttpError& error) {
  return error.describe();
}

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct ClientSettings {
  /// Bounds name resolution, the TCP connection and the TLS handshake.
  std::chrono::milliseconds connect_timeout;
  /// Bounds each wait: for the response head, for each read, for a whole read_to_end.
  std::chrono::milliseconds request_timeout;
  /// A PEM bundle that replaces the system trust store; empty for the system store.
  std::string ca_file;
  /// The system's proxy settings where it has them apart from the environment (macOS); none:
  /// libcurl reads the proxy environment variables, as curl itself does.
  std::optional<ProxySettings> system_proxies = std::nullopt;
};

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  /// An absolute http or https URL; anything else fails at the sending.
  std::string url;
  /// Sent with lowercase names after `host`. `accept: */*` and `accept-encoding: gzip` are
  /// added unless set here; `content-length` is added for a POST.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Worker;
class GzipDecoder;

/// A response whose head has arrived; its body is read from the worker as it comes.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const { return head_; }
  int status() const { return head_.status; }
  /// The URL that gave this answer, after redirects.
  const std::string& url() const { return head_.url; }
  /// The first value of the header, by lowercase name, without surrounding whitespace.
  std::optional<std::string_view> header(std::string_view name) const { return head_.header(name); }

  /// The next piece of the body, a gzip coding removed; 0 at its end. Waits at most one
  /// request time limit for data.
  [[nodiscard]] HttpResult<std::size_t> read(std::span<std::byte> buffer);
  /// The rest of the body, all of which must arrive within one request time limit; a body
  /// longer than limit bytes fails.
  [[nodiscard]] HttpResult<std::string> read_to_end(std::size_t limit);

 private:
  friend class Client;
  Response(std::shared_ptr<Worker> worker, ResponseHead head);

  HttpResult<std::size_t> read_until(std::span<std::byte> buffer,
                                     std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<Worker> worker_;
  ResponseHead head_;
  std::unique_ptr<GzipDecoder> gzip_;
};

class PreparedRequest;

/// One client: its own worker thread, connections and settings. Redirects are followed up
/// to 10, each hop a request of its own (own host, http or https only, no cookies).
class Client {
 public:
  [[nodiscard]] static HttpResult<Client> create(ClientSettings settings);

  /// Sends the request and waits at most the request time limit for the final response head.
  /// A client carries one request; the response keeps its worker.
  [[nodiscard]] HttpResult<Response> send(Request request) &&;

  /// Sets up the connection for the request (name resolution, TCP, TLS) while the caller
  /// still makes its body, and sends nothing until the prepared request is sent.
  [[nodiscard]] HttpResult<PreparedRequest> prepare(Request request) &&;

 private:
  friend class PreparedRequest;
  explicit Client(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

  // The final response head of the request submitted to the worker, waited for until deadline.
  static HttpResult<Response> receive(std::shared_ptr<Worker> worker,
                                      std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<Worker> worker_;
};

/// A request whose connection is being set up; its bytes go out only when it is sent.
class PreparedRequest {
 public:
  /// Sends the request with its final body and waits at most the request time limit for the
  /// final response head. A body of the length the request was prepared with goes out on the
  /// connection set up for it, any other on a new one.
  [[nodiscard]] HttpResult<Response> send(std::string body) &&;

 private:
  friend class Client;
  PreparedRequest(std::shared_ptr<Worker> worker, std::optional<Request> unsent)
      : worker_(std::move(worker)), unsent_(std::move(unsent)) {}

  std::shared_ptr<Worker> worker_;
  // Where this libcurl cannot hold a request back, the request is kept here and sent whole.
  std::optional<Request> unsent_;
};

}  // namespace shared::http
