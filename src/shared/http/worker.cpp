#include "shared/http/worker.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/io_error.h"

namespace shared::http {
namespace {

constexpr int max_redirects = 10;
// Body bytes the worker holds for the reader before it pauses the transfer, so that memory
// stays the same whatever the size of the body.
constexpr std::size_t body_buffer_limit = 1 << 20;
// A waiting reader is woken for this much body, or when the worker has nothing more to hand
// over for now; waking it for every piece of curl's costs more than the copying.
constexpr std::size_t wake_batch = 64 * 1024;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpError out_of_memory(const std::string& url) {
  return HttpError::transport(curl_easy_strerror(CURLE_OUT_OF_MEMORY), url);
}

// The lines as curl's list; none when it could not be made.
std::optional<ListHandle> header_list(const std::vector<std::string>& lines) {
  curl_slist* raw_list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* extended = curl_slist_append(raw_list, line.c_str());
    if (extended == nullptr) {
      curl_slist_free_all(raw_list);
      return std::nullopt;
    }
    raw_list = extended;
  }
  return ListHandle(raw_list);
}

}  // namespace

HttpError timed_out(std::optional<std::string> url) {
  return HttpError::io(IoError::custom(ErrorKind::TimedOut, "timed out"), std::move(url));
}

HttpResult<WakePipe> WakePipe::create() {
  IoResult<sys::Pipe> pipe = sys::make_nonblocking_pipe(sys::NonblockingEnds::Both);
  if (!pipe)
    return std::unexpected(HttpError::io(pipe.error(), std::nullopt));
  return WakePipe(std::move(*pipe));
}

// A full pipe wakes the worker as well, so a write that does not fit is no loss.
void WakePipe::wake() const {
  const std::byte byte{0};
  (void)sys::write(pipe_.write_end, std::span(&byte, 1));
}

void WakePipe::drain() const {
  std::array<std::byte, 64> buffer;
  for (;;) {
    const IoResult<std::size_t> count = sys::read(pipe_.read_end, buffer);
    if (!count || *count == 0)
      return;
  }
}

Worker::Worker(ClientSettings settings, MultiHandle multi, WakePipe wake)
    : settings_(std::move(settings)),
      multi_(std::move(multi)),
      wake_(std::move(wake)),
      body_(body_buffer_limit, wake_batch) {}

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

HttpResult<ResponseHead> Worker::wait_for_head(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return head_ || error_; });
  if (head_)
    return *head_;
  if (error_)
    return std::unexpected(*error_);
  return std::unexpected(timed_out(hop_url_));
}

HttpResult<std::size_t> Worker::read_body(std::span<std::byte> buffer, Clock::time_point deadline) {
  BodyQueue::Taken taken{};
  {
    std::unique_lock lock(mutex_);
    body_.set_reader_waiting(true);
    changed_.wait_until(lock, deadline, [&] { return !body_.empty() || body_.ended() || error_; });
    body_.set_reader_waiting(false);
    if (body_.empty()) {
      if (error_)
        return std::unexpected(*error_);
      if (body_.ended())
        return 0;
      return std::unexpected(timed_out(std::nullopt));
    }
    taken = body_.take(buffer);
  }
  if (taken.wake_worker)
    wake_.wake();
  return taken.count;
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
      resume = body_.take_resume();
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
      if (body_.anything_for_reader())
        changed_.notify_all();
    }
    curl_waitfd wake{wake_.read_end(), CURL_WAIT_POLLIN, 0};
    curl_multi_wait(multi_.get(), &wake, 1, 1000, nullptr);
    wake_.drain();
  }
  drop_transfer();
}

void Worker::begin_hop(Target target) {
  reset_hop(target.url);
  EasyHandle easy(curl_easy_init());
  if (!easy) {
    fail(out_of_memory(target.url));
    return;
  }
  set_transfer_options(easy.get(), target);
  set_request_body(easy.get());
  std::optional<ListHandle> list = header_list(request_header_lines(request_, target.host));
  if (!list) {
    fail(out_of_memory(target.url));
    return;
  }
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list->get());
  if (curl_multi_add_handle(multi_.get(), easy.get()) != CURLM_OK) {
    fail(out_of_memory(target.url));
    return;
  }
  easy_ = std::move(easy);
  header_list_ = std::move(*list);
  target_ = std::move(target);
}

void Worker::reset_hop(const std::string& url) {
  drop_transfer();
  hop_ = HeadReader{};
  std::lock_guard lock(mutex_);
  hop_url_ = url;
}

void Worker::set_transfer_options(CURL* e, const Target& target) {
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
}

void Worker::set_request_body(CURL* e) {
  if (request_.method == Method::Post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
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
  if (!hop_.done()) {
    fail(HttpError::transport(curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY), target_->url));
    return;
  }
  std::lock_guard lock(mutex_);
  body_.end();
  changed_.notify_all();
}

std::size_t Worker::on_header_line(std::string_view line) {
  // After the final head, curl hands over trailers of a chunked body here too.
  if (!hop_.take_line(line))
    return line.size();
  return on_head_end() ? line.size() : 0;
}

// A final head has arrived: either the answer, or a redirect that ends this hop without its body.
bool Worker::on_head_end() {
  const std::string* location = find_header(hop_.headers(), "location");
  if (is_redirect(hop_.status()) && location != nullptr) {
    if (redirects_ == max_redirects) {
      fail(HttpError::transport(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), target_->url));
      return false;
    }
    HttpResult<Target> next = resolve_target(*target_, *location);
    if (!next) {
      fail(std::move(next.error()));
      return false;
    }
    // A POST answered with 301, 302 or 303 continues as a GET without its body.
    if (request_.method == Method::Post && hop_.status() != 307 && hop_.status() != 308) {
      request_.method = Method::Get;
      request_.body.clear();
      std::erase_if(request_.headers, [](const auto& header) {
        return ascii::lowercase(header.first) == "content-type";
      });
    }
    redirect_ = std::move(*next);
    return false;  // the next hop starts when curl lets this one go
  }
  std::lock_guard lock(mutex_);
  head_ = ResponseHead{hop_.status(), target_->url, hop_.take_headers()};
  changed_.notify_all();
  return true;
}

std::size_t Worker::on_body(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (!body_.add(data))
    return CURL_WRITEFUNC_PAUSE;  // curl keeps this piece and offers it again on resume
  if (body_.batch_for_reader())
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

}  // namespace shared::http
