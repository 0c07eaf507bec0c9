#include "shared/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "shared/system.h"
#include "shared/without_credentials.h"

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
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int max_redirects = 10;
// Body bytes the worker holds for the reader before it pauses the transfer, so that memory
// stays the same whatever the size of the body.
constexpr std::size_t body_buffer_limit = 1 << 20;
// A waiting reader is woken for this much body, or when the worker has nothing more to hand
// over for now; waking it for every piece of curl's costs more than the copying.
constexpr std::size_t wake_batch = 64 * 1024;

std::string lowercase(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return result;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return &value;
  }
  return nullptr;
}

HttpError timed_out(std::optional<std::string> url) {
  return HttpError::io(IoError::custom(ErrorKind::TimedOut, "timed out"), std::move(url));
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ListHandle = std::unique_ptr<curl_slist, ListDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
    return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace

/// A URL the client can use: absolute, http or https, with a host. It is parsed here, before
/// curl sees it, so that curl never guesses a scheme for it.
struct Target {
  UrlHandle handle;
  std::string url;   // the form handed to curl and named in errors
  std::string host;  // the host header: host, and the port unless it is the scheme's default
};

namespace {

// curl's own words for a URL it would not take. Its URL parser's finer texts are left out:
// older libcurls, like the one macOS 11 comes with, lack curl_url_strerror.
HttpError url_error(CURLcode code, const std::string& url) {
  return HttpError::transport(curl_easy_strerror(code), url);
}

HttpResult<Target> checked_target(UrlHandle handle, const std::string& given) {
  const std::optional<std::string> url = url_part(handle.get(), CURLUPART_URL, 0);
  const std::string shown = url.value_or(given);
  const std::optional<std::string> scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return std::unexpected(url_error(CURLE_UNSUPPORTED_PROTOCOL, shown));
  // Credentials in a URL would go out as an authorization header of curl's.
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  std::optional<std::string> host = url_part(handle.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host || host->empty())
    return std::unexpected(url_error(CURLE_URL_MALFORMAT, shown));
  if (const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
    *host += ":" + *port;
  std::optional<std::string> request_url = url_part(handle.get(), CURLUPART_URL, 0);
  if (!request_url)
    return std::unexpected(url_error(CURLE_OUT_OF_MEMORY, shown));
  return Target{std::move(handle), std::move(*request_url), std::move(*host)};
}

HttpResult<Target> parse_target(const std::string& text) {
  UrlHandle handle(curl_url());
  if (!handle)
    return std::unexpected(url_error(CURLE_OUT_OF_MEMORY, text));
  // No CURLU_GUESS_SCHEME or CURLU_DEFAULT_SCHEME: a URL without a scheme is refused.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected(url_error(CURLE_URL_MALFORMAT, text));
  return checked_target(std::move(handle), text);
}

// A Location resolved against the URL that answered with it.
HttpResult<Target> resolve_target(const Target& base, const std::string& location) {
  UrlHandle handle(curl_url_dup(base.handle.get()));
  if (!handle)
    return std::unexpected(url_error(CURLE_OUT_OF_MEMORY, location));
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::unexpected(url_error(CURLE_URL_MALFORMAT, location));
  return checked_target(std::move(handle), location);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Wakes the worker from its wait on curl's sockets (curl_multi_wakeup is newer than the libcurl
// that macOS 11 comes with).
class WakePipe {
 public:
  [[nodiscard]] static HttpResult<WakePipe> create() {
    int fds[2];
    if (::pipe(fds) != 0)
      return std::unexpected(HttpError::io(IoError::last_os_error(), std::nullopt));
    WakePipe pipe{sys::FileDescriptor(fds[0]), sys::FileDescriptor(fds[1])};
    for (const int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return pipe;
  }

  int read_end() const { return read_.get(); }
  // A full pipe wakes the worker as well, so a write that does not fit is no loss.
  void wake() const {
    const char byte = 0;
    (void)!::write(write_.get(), &byte, 1);
  }
  void drain() const {
    char buffer[64];
    while (::read(read_.get(), buffer, sizeof buffer) > 0) {
    }
  }

 private:
  WakePipe(sys::FileDescriptor read, sys::FileDescriptor write)
      : read_(std::move(read)), write_(std::move(write)) {}

  sys::FileDescriptor read_;
  sys::FileDescriptor write_;
};

}  // namespace

/// The background half of a client: one thread running curl's multi interface for one
/// request and its redirects, handing the head and the body to the calling thread.
class Worker {
 public:
  struct Head {
    int status;
    std::string url;
    Headers headers;
  };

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
  HttpResult<Head> wait_for_head(Clock::time_point deadline);
  HttpResult<std::size_t> read_body(std::span<std::byte> buffer, Clock::time_point deadline);

 private:
  Worker(ClientSettings settings, MultiHandle multi, WakePipe wake)
      : settings_(std::move(settings)), multi_(std::move(multi)), wake_(std::move(wake)) {}

  // Worker thread.
  void run();
  void begin_hop(Target target);
  void use_proxy(CURL* easy, const Target& target) const;
  void drop_transfer();
  void finish_transfer(CURLcode result);
  std::size_t on_header_line(std::string_view line);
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
  int hop_status_ = 0;
  Headers hop_headers_;
  bool hop_head_done_ = false;
  std::optional<Target> redirect_;
  Hold hold_ = Hold::No;    // of the hop being begun
  bool hop_again_ = false;  // the held hop ends for a body of another length: a new one follows

  // Shared with the calling thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<std::tuple<Request, Target, Hold>> submitted_;
  std::optional<std::string> released_body_;
  bool resume_ = false;
  std::string hop_url_;
  std::optional<Head> head_;
  std::optional<HttpError> error_;
  std::deque<std::string> body_;  // pieces as curl delivered them
  std::size_t body_read_ = 0;     // of the first piece
  std::size_t body_buffered_ = 0;
  bool reader_waiting_ = false;
  bool paused_ = false;
  bool complete_ = false;
};

HttpResult<std::shared_ptr<Worker>> Worker::start(ClientSettings settings) {
  MultiHandle multi(curl_multi_init());
  if (!multi)
    return std::unexpected(HttpError::transport("curl_multi_init failed", std::nullopt));
  HttpResult<WakePipe> wake = WakePipe::create();
  if (!wake)
    return std::unexpected(std::move(wake.error()));
  std::shared_ptr<Worker> worker(
      new Worker(std::move(settings), std::move(multi), std::move(*wake)));
  try {
    worker->thread_ = std::thread(&Worker::run, worker.get());
  } catch (const std::system_error& error) {
    return std::unexpected(HttpError::transport(
        std::string("cannot start the HTTP worker: ") + error.what(), std::nullopt));
  }
  return worker;
}

Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();  // a held request gives up
  wake_.wake();
  if (thread_.joinable())
    thread_.join();
}

void Worker::submit(Request request, Target target, Hold hold) {
  {
    std::lock_guard lock(mutex_);
    hop_url_ = target.url;
    submitted_.emplace(std::move(request), std::move(target), hold);
  }
  wake_.wake();
}

void Worker::release(std::string body) {
  {
    std::lock_guard lock(mutex_);
    released_body_ = std::move(body);
  }
  changed_.notify_all();
}

HttpResult<Worker::Head> Worker::wait_for_head(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return head_ || error_; });
  if (head_)
    return *head_;
  if (error_)
    return std::unexpected(*error_);
  return std::unexpected(timed_out(hop_url_));
}

HttpResult<std::size_t> Worker::read_body(std::span<std::byte> buffer, Clock::time_point deadline) {
  bool wake = false;
  std::size_t count = 0;
  {
    std::unique_lock lock(mutex_);
    reader_waiting_ = true;
    changed_.wait_until(lock, deadline, [&] { return !body_.empty() || complete_ || error_; });
    reader_waiting_ = false;
    if (body_.empty()) {
      if (error_)
        return std::unexpected(*error_);
      if (complete_)
        return 0;
      return std::unexpected(timed_out(std::nullopt));
    }
    while (count < buffer.size() && !body_.empty()) {
      const std::string& piece = body_.front();
      const std::size_t part = std::min(buffer.size() - count, piece.size() - body_read_);
      std::memcpy(buffer.data() + count, piece.data() + body_read_, part);
      count += part;
      body_read_ += part;
      if (body_read_ == piece.size()) {
        body_.pop_front();
        body_read_ = 0;
      }
    }
    body_buffered_ -= count;
    if (paused_ && body_buffered_ <= body_buffer_limit / 2) {
      paused_ = false;
      resume_ = true;
      wake = true;
    }
  }
  if (wake)
    wake_.wake();
  return count;
}

void Worker::run() {
  for (;;) {
    std::optional<std::tuple<Request, Target, Hold>> submitted;
    bool resume = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        break;
      submitted = std::exchange(submitted_, std::nullopt);
      resume = std::exchange(resume_, false);
    }
    if (submitted) {
      drop_transfer();
      request_ = std::move(std::get<Request>(*submitted));
      hold_ = std::get<Hold>(*submitted);
      begin_hop(std::move(std::get<Target>(*submitted)));
    } else if (resume && easy_) {
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE)
        finish_transfer(message->data.result);
    }
    {
      std::lock_guard lock(mutex_);
      if (reader_waiting_ && !body_.empty())
        changed_.notify_all();
    }
    curl_waitfd wake{wake_.read_end(), CURL_WAIT_POLLIN, 0};
    curl_multi_wait(multi_.get(), &wake, 1, 1000, nullptr);
    wake_.drain();
  }
  drop_transfer();
}

void Worker::begin_hop(Target target) {
  drop_transfer();
  hop_status_ = 0;
  hop_headers_.clear();
  hop_head_done_ = false;
  {
    std::lock_guard lock(mutex_);
    hop_url_ = target.url;
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) {
    fail(HttpError::transport(curl_easy_strerror(CURLE_OUT_OF_MEMORY), target.url));
    return;
  }
  CURL* e = easy.get();
  error_buffer_[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_.data());
  curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  use_proxy(e, target);
  // Fewer, larger reads from the socket; the body still reaches the reader in curl's pieces.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  // Redirects and gzip are ours, so that each hop is checked and decoded by the same rules.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::body_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
#if CURL_AT_LEAST_VERSION(7, 80, 0)
  if (std::exchange(hold_, Hold::No) == Hold::UntilReleased) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Worker::connected_callback);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  }
#endif

  // "Host:" without a value drops curl's own capitalised Host, so that ours goes out as is.
  std::vector<std::string> lines{"Host:", "host: " + target.host};
  for (const auto& [name, value] : request_.headers)
    lines.push_back(lowercase(name) + ": " + value);
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(request_.headers,
                               [&](const auto& header) { return lowercase(header.first) == name; });
  };
  if (!has("accept"))
    lines.emplace_back("accept: */*");
  if (!has("accept-encoding"))
    lines.emplace_back("accept-encoding: gzip");
  if (request_.method == Method::Post) {
    lines.push_back("content-length: " + std::to_string(request_.body.size()));
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // Not "Expect: 100-continue": the body goes out with the head.
  lines.emplace_back("Expect:");
  curl_slist* raw_list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* extended = curl_slist_append(raw_list, line.c_str());
    if (extended == nullptr) {
      curl_slist_free_all(raw_list);
      fail(HttpError::transport(curl_easy_strerror(CURLE_OUT_OF_MEMORY), target.url));
      return;
    }
    raw_list = extended;
  }
  ListHandle list(raw_list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

  if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
    fail(HttpError::transport(curl_easy_strerror(CURLE_OUT_OF_MEMORY), target.url));
    return;
  }
  easy_ = std::move(easy);
  header_list_ = std::move(list);
  target_ = std::move(target);
}

void Worker::use_proxy(CURL* easy, const Target& target) const {
  // Our headers go to the server only, never into the CONNECT request of a proxy, and the
  // proxy's answer to that request is not taken for the server's.
  curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings_.system_proxies)
    return;  // libcurl takes the proxies from the environment
  const std::optional<std::string> scheme = url_part(target.handle.get(), CURLUPART_SCHEME, 0);
  const std::optional<std::string> host = url_part(target.handle.get(), CURLUPART_HOST, 0);
  const std::optional<ProxyOptions> options =
      proxy_options(*settings_.system_proxies, scheme == "https" ? Scheme::Https : Scheme::Http,
                    host.value_or(""));
  if (options) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options->proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, options->no_proxy.c_str());
  }
}

void Worker::drop_transfer() {
  if (easy_) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
    easy_.reset();
  }
  header_list_.reset();
}

void Worker::finish_transfer(CURLcode result) {
  drop_transfer();
  if (std::exchange(hop_again_, false)) {
    Target again = std::move(*target_);
    begin_hop(std::move(again));
    return;
  }
  if (redirect_) {
    Target next = std::move(*redirect_);
    redirect_.reset();
    ++redirects_;
    begin_hop(std::move(next));
    return;
  }
  if (result != CURLE_OK) {
    fail(HttpError::transport(diagnostic(result), target_->url));
    return;
  }
  if (!hop_head_done_) {
    fail(HttpError::transport(curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY), target_->url));
    return;
  }
  std::lock_guard lock(mutex_);
  complete_ = true;
  changed_.notify_all();
}

std::size_t Worker::on_header_line(std::string_view line) {
  // After the final head, curl hands over trailers of a chunked body here too.
  if (hop_head_done_)
    return line.size();
  const std::size_t consumed = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    const std::string_view code =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
    hop_status_ = 0;
    for (const char c : code)
      hop_status_ = c >= '0' && c <= '9' ? hop_status_ * 10 + (c - '0') : hop_status_;
    hop_headers_.clear();
    return consumed;
  }
  if (!line.empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      hop_headers_.emplace_back(lowercase(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
    }
    return consumed;
  }

  // The blank line that ends a head. An interim 1xx head is followed by the real one.
  if (hop_status_ >= 100 && hop_status_ < 200)
    return consumed;
  hop_head_done_ = true;

  const std::string* location = find_header(hop_headers_, "location");
  if (is_redirect(hop_status_) && location != nullptr) {
    if (redirects_ == max_redirects) {
      fail(HttpError::transport(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), target_->url));
      return 0;
    }
    HttpResult<Target> next = resolve_target(*target_, *location);
    if (!next) {
      fail(std::move(next.error()));
      return 0;
    }
    // A POST answered with 301, 302 or 303 continues as a GET without its body.
    if (request_.method == Method::Post && hop_status_ != 307 && hop_status_ != 308) {
      request_.method = Method::Get;
      request_.body.clear();
      std::erase_if(request_.headers,
                    [](const auto& header) { return lowercase(header.first) == "content-type"; });
    }
    redirect_ = std::move(*next);
    return 0;  // ends this hop without its body; the next one starts when curl lets it go
  }

  std::lock_guard lock(mutex_);
  head_ = Head{hop_status_, target_->url, std::move(hop_headers_)};
  changed_.notify_all();
  return consumed;
}

std::size_t Worker::on_body(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (body_buffered_ >= body_buffer_limit) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again on resume
  }
  body_.emplace_back(data);
  body_buffered_ += data.size();
  if (reader_waiting_ && body_buffered_ >= wake_batch)
    changed_.notify_all();
  return data.size();
}

// Called once the held hop's connection is set up, before anything is sent on it. The
// connection waits here, on the worker's own thread, for the final body.
bool Worker::on_connected() {
  std::string body;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_body_ || stopping_; });
    if (stopping_)
      return false;
    body = std::move(*released_body_);
    released_body_.reset();
  }
  // The head, its content-length included, was made for the prepared body.
  if (body.size() != request_.body.size()) {
    request_.body = std::move(body);
    hop_again_ = true;
    return false;
  }
  // Written in place: curl sends the body from this buffer.
  std::ranges::copy(body, request_.body.begin());
  return true;
}

void Worker::fail(HttpError error) {
  std::lock_guard lock(mutex_);
  if (!error_)
    error_ = std::move(error);
  changed_.notify_all();
}

std::string Worker::diagnostic(CURLcode result) const {
  if (error_buffer_[0] != '\0')
    return error_buffer_.data();
  return curl_easy_strerror(result);
}

std::size_t Worker::header_callback(char* data, std::size_t size, std::size_t count, void* worker) {
  return static_cast<Worker*>(worker)->on_header_line(std::string_view(data, size * count));
}

std::size_t Worker::body_callback(char* data, std::size_t size, std::size_t count, void* worker) {
  return static_cast<Worker*>(worker)->on_body(std::string_view(data, size * count));
}

int Worker::connected_callback(void* worker, char*, char*, int, int) {
#if CURL_AT_LEAST_VERSION(7, 80, 0)
  return static_cast<Worker*>(worker)->on_connected() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
#else
  (void)worker;
  return 1;
#endif
}

/// Removes a gzip content or transfer coding from the body as it is read.
class GzipDecoder {
 public:
  [[nodiscard]] static HttpResult<std::unique_ptr<GzipDecoder>> create() {
    std::unique_ptr<GzipDecoder> decoder(new GzipDecoder);
    // 16 + the largest window: a gzip wrapper, not zlib's own or raw deflate.
    if (inflateInit2(&decoder->stream_, 16 + MAX_WBITS) != Z_OK)
      return std::unexpected(HttpError::io(
          IoError::custom(ErrorKind::Other, "cannot set up gzip decoding"), std::nullopt));
    decoder->initialised_ = true;
    return decoder;
  }
  ~GzipDecoder() {
    if (initialised_)
      inflateEnd(&stream_);
  }

  bool finished() const { return finished_; }
  bool needs_input() const { return stream_.avail_in == 0; }
  std::span<std::byte> input_space() { return input_; }
  void supply(std::size_t count) {
    stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
    stream_.avail_in = static_cast<uInt>(count);
  }

  /// Decodes from the supplied input into buffer; 0 when the input held no output.
  HttpResult<std::size_t> decode(std::span<std::byte> buffer) {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream_.avail_out = static_cast<uInt>(buffer.size());
    const int result = inflate(&stream_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      finished_ = true;
    } else if (result != Z_OK) {
      return std::unexpected(
          HttpError::io(IoError::custom(ErrorKind::InvalidData,
                                        stream_.msg != nullptr ? stream_.msg : "invalid gzip data"),
                        std::nullopt));
    }
    return buffer.size() - stream_.avail_out;
  }

 private:
  GzipDecoder() = default;

  z_stream stream_{};
  bool initialised_ = false;
  bool finished_ = false;
  std::array<std::byte, 16384> input_;
};

Response::Response(std::shared_ptr<Worker> worker, int status, std::string url, Headers headers)
    : worker_(std::move(worker)),
      status_(status),
      url_(std::move(url)),
      headers_(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string_view> Response::header(std::string_view name) const {
  if (const std::string* value = find_header(headers_, name))
    return *value;
  return std::nullopt;
}

HttpResult<std::size_t> Response::read(std::span<std::byte> buffer) {
  return read_until(buffer, Clock::now() + worker_->request_timeout());
}

HttpResult<std::string> Response::read_to_end(std::size_t limit) {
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
  if (buffer.empty())
    return 0;
  while (!gzip_->finished()) {
    if (!gzip_->needs_input()) {
      HttpResult<std::size_t> produced = gzip_->decode(buffer);
      if (!produced || *produced > 0)
        return produced;
      continue;
    }
    HttpResult<std::size_t> count = worker_->read_body(gzip_->input_space(), deadline);
    if (!count)
      return std::unexpected(std::move(count.error()));
    if (*count == 0) {
      return std::unexpected(HttpError::io(
          IoError::custom(ErrorKind::UnexpectedEof, "gzip stream ended early"), std::nullopt));
    }
    gzip_->supply(*count);
  }
  return 0;
}

HttpResult<Client> Client::create(ClientSettings settings) {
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
  const auto deadline = Clock::now() + worker_->request_timeout();
  worker_->submit(std::move(request), std::move(*target));
  return receive(std::move(worker_), deadline);
}

namespace {

// Whether this libcurl can stop a request between its connection and its first byte (the
// libcurl of macOS 11 cannot).
bool can_hold_requests() {
#if CURL_AT_LEAST_VERSION(7, 80, 0)
  return curl_version_info(CURLVERSION_NOW)->version_num >= CURL_VERSION_BITS(7, 80, 0);
#else
  return false;
#endif
}

}  // namespace

HttpResult<PreparedRequest> Client::prepare(Request request) && {
  if (!can_hold_requests())
    return PreparedRequest(std::move(worker_), std::move(request));
  HttpResult<Target> target = parse_target(request.url);
  if (!target)
    return std::unexpected(std::move(target.error()));
  worker_->submit(std::move(request), std::move(*target), Worker::Hold::UntilReleased);
  return PreparedRequest(std::move(worker_), std::nullopt);
}

HttpResult<Response> PreparedRequest::send(std::string body) && {
  if (unsent_) {
    unsent_->body = std::move(body);
    return Client(std::move(worker_)).send(std::move(*unsent_));
  }
  const auto deadline = Clock::now() + worker_->request_timeout();
  worker_->release(std::move(body));
  return Client::receive(std::move(worker_), deadline);
}

HttpResult<Response> Client::receive(std::shared_ptr<Worker> worker, Clock::time_point deadline) {
  HttpResult<Worker::Head> head = worker->wait_for_head(deadline);
  if (!head)
    return std::unexpected(std::move(head.error()));

  Response response(std::move(worker), head->status, std::move(head->url),
                    std::move(head->headers));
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
