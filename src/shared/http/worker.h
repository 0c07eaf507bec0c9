#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/system.h"
#include "shared/http/body_queue.h"
#include "shared/http/curl_handles.h"
#include "shared/http/header_fields.h"
#include "shared/http/http_client.h"
#include "shared/http/response_head.h"
#include "shared/http/target.h"

namespace shared::http {

/// A wait that ran out, naming the URL waited for where there is one.
HttpError timed_out(std::optional<std::string> url);

// Wakes the worker from its wait on curl's sockets (curl_multi_wakeup is newer than the libcurl
// that macOS 11 comes with).
class WakePipe {
 public:
  [[nodiscard]] static HttpResult<WakePipe> create();

  int read_end() const { return pipe_.read_end.get(); }
  void wake() const;
  void drain() const;

 private:
  explicit WakePipe(sys::Pipe pipe) : pipe_(std::move(pipe)) {}

  sys::Pipe pipe_;
};

/// The background half of a client: one thread running curl's multi interface for one
/// request and its redirects, handing the head and the body to the calling thread.
class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] static HttpResult<std::shared_ptr<Worker>> start(ClientSettings settings);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::chrono::milliseconds request_timeout() const { return settings_.request_timeout; }

  // Whether the request goes out as soon as its connection is set up, or waits there for
  // `release` to give it its final body.
  enum class Hold { No, UntilReleased };

  // Calling thread.
  void submit(Request request, Target target, Hold hold = Hold::No);
  void release(std::string body);
  HttpResult<ResponseHead> wait_for_head(Clock::time_point deadline);
  HttpResult<std::size_t> read_body(std::span<std::byte> buffer, Clock::time_point deadline);

 private:
  Worker(ClientSettings settings, MultiHandle multi, WakePipe wake);

  // Worker thread.
  void run();
  void begin_hop(Target target);
  void reset_hop(const std::string& url);
  void set_transfer_options(CURL* easy, const Target& target);
  void set_request_body(CURL* easy);
  void use_proxy(CURL* easy, const Target& target) const;
  void drop_transfer();
  void finish_transfer(CURLcode result);
  std::size_t on_header_line(std::string_view line);
  bool on_head_end();
  std::size_t on_body(std::string_view data);
  bool on_connected();
  void fail(HttpError error);
  std::string diagnostic(CURLcode result) const;

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* worker);
  static std::size_t body_callback(char* data, std::size_t size, std::size_t count, void* worker);
  static int connected_callback(void* worker, char* remote_ip, char* local_ip, int remote_port,
                                int local_port);

  const ClientSettings settings_;
  MultiHandle multi_;
  const WakePipe wake_;
  std::thread thread_;

  // Owned by the worker thread.
  Request request_;  // the current hop's method, headers and body
  std::optional<Target> target_;
  EasyHandle easy_;
  ListHandle header_list_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  int redirects_ = 0;
  HeadReader hop_;  // of the hop under way
  std::optional<Target> redirect_;
  Hold hold_ = Hold::No;    // of the hop being begun
  bool hop_again_ = false;  // the held hop ends for a body of another length: a new one follows

  // Shared with the calling thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<std::tuple<Request, Target, Hold>> submitted_;
  std::optional<std::string> released_body_;
  std::string hop_url_;
  std::optional<ResponseHead> head_;
  std::optional<HttpError> error_;
  BodyQueue body_;
};

}  // namespace shared::http
