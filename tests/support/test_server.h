#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace test_support {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request as the server received it.
struct RecordedRequest {
  std::string raw;  // every byte received: request line, headers and body
  std::string method;
  std::string target;  // the request target exactly as sent, "//update-check.php" for example
  Headers headers;     // names exactly as sent, in order
  std::string body;

  /// The value of the first header with exactly this name.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

/// What the server does with one request: send bytes and pause, step by step, then close
/// the connection.
struct Reply {
  struct Step {
    std::string bytes;
    std::string file;  // when set, the file's contents are streamed instead of bytes
    std::chrono::milliseconds pause{0};
    std::uint64_t file_offset = 0;
    std::optional<std::uint64_t> file_length;  // none: to the file's end
  };
  std::vector<Step> steps;

  Reply& send(std::string bytes);
  /// Streams the file, or length bytes of it from offset.
  Reply& send_file(std::string path, std::uint64_t offset = 0,
                   std::optional<std::uint64_t> length = std::nullopt);
  /// Waits, or less when the server stops.
  Reply& pause(std::chrono::milliseconds duration);

  /// A whole response: the head with content-length and the headers given, then the body.
  static Reply answer(int status, std::string body, const Headers& headers = {});
  static Reply redirect(int status, std::string location, Headers headers = {});
  /// Closes the connection as soon as the request is in.
  static Reply drop();
  /// Never answers; the connection stays open until the server stops.
  static Reply stall();
};

/// How `file_reply` serves a file: its validators, and the faults a test wants of it.
struct FileServing {
  std::string etag = "\"1\"";   // empty: none
  std::string last_modified{};  // empty: none
  /// Says `accept-ranges: bytes` and answers `range: bytes=<first>-` with a 206 when its
  /// if-range names the file's ETag or date.
  bool accept_ranges = true;
  bool ignore_range = false;  // says it accepts ranges, but answers every request with 200
  std::optional<std::string> content_range{};  // sent in a 206 instead of the right one; "": none
  std::optional<std::uint64_t> cut_after{};    // body bytes sent before the connection drops
};

/// A file server's answer to a request for the file at path.
Reply file_reply(const RecordedRequest& request, const std::string& path,
                 const FileServing& serving);

/// "HTTP/1.1 <status> <reason>", the headers, the blank line.
std::string response_head(int status, const Headers& headers);
/// The data as one gzip member.
std::string gzip(std::string_view data);
/// A gzip stream of count zero bytes, made without holding them: a few KiB per GiB.
std::string gzip_of_zeros(std::uint64_t count);

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsFiles {
  std::string certificate;  // PEM chain
  std::string key;          // PEM private key
};

/// An HTTP/1.1 server on 127.0.0.1, plain or over TLS, one request per connection. It
/// records every request it receives and answers each with its handler's reply.
class TestServer {
 public:
  /// Listens on port (0: a free one), over TLS when tls is given. Throws when it cannot.
  explicit TestServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt,
                      std::uint16_t port = 0);
  /// Stops: pauses end, connections close, all threads are joined.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return acceptor_.port(); }
  /// "http://127.0.0.1:<port><path>", or "https://localhost:<port><path>" over TLS.
  std::string url(std::string_view path) const;
  std::vector<RecordedRequest> requests() const;
  /// Waits until the server has received count requests, at most timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Each connection from now on waits this long before it is served, as over a slow link;
  /// over TLS, the handshake waits as long.
  void delay_accepts(std::chrono::milliseconds delay);

 private:
  struct Tls;
  void serve(int fd);

  Handler handler_;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::chrono::milliseconds accept_delay_{0};
  std::vector<RecordedRequest> requests_;
  LoopbackAcceptor acceptor_;  // last: its threads use the members above
};

}  // namespace test_support
