/*
 * An HTTP server inside the test process that records each request and plays back a scripted
 * reply. For each connection, serve performs the TLS handshake if there is one, reads one request,
 * stores it, asks the handler for a Reply and carries out its steps in order. Reply's builders and
 * file_reply produce those steps, including cut, paused and missing answers. One mutex guards the
 * recorded requests, the delay and the stop flag, and one condition variable announces both new
 * requests and the stop.
 */
#include "support/test_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/loopback.h"

namespace test_support {

// Names are compared exactly as they came over the wire, so case matters; of repeated headers the
// first one counts.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers)
    names.push_back(header.first);
  return names;
}

// Appends one step and returns the reply, so calls can be chained; serve plays the steps in the
// order they were added.
Reply& Reply::send(std::string bytes) {
  steps.push_back({std::move(bytes), {}, {}, 0, std::nullopt});
  return *this;
}

// Stores the path and not the contents: serve opens the file when it reaches the step. Without a
// length it sends up to the end of the file.
Reply& Reply::send_file(std::string path, std::uint64_t offset,
                        std::optional<std::uint64_t> length) {
  steps.push_back({{}, std::move(path), {}, offset, length});
  return *this;
}

Reply& Reply::pause(std::chrono::milliseconds duration) {
  steps.push_back({{}, {}, duration, 0, std::nullopt});
  return *this;
}

// Adds the length and "connection: close" itself, since serve answers one request per connection;
// callers should not pass those two headers.
Reply Reply::answer(int status, std::string body, const Headers& headers) {
  Headers all = headers;
  all.emplace_back("content-length", std::to_string(body.size()));
  all.emplace_back("connection", "close");
  Reply reply;
  reply.send(response_head(status, all) + body);
  return reply;
}

Reply Reply::redirect(int status, std::string location, Headers headers) {
  headers.emplace_back("location", std::move(location));
  return answer(status, "", headers);
}

// No steps: the request is still read and recorded, but not a byte is sent back.
Reply Reply::drop() {
  return Reply();
}

// The hour is an upper limit, since stopping the server wakes the pause.
Reply Reply::stall() {
  return Reply().pause(std::chrono::hours(1));
}

// A status outside the list gets the reason "Status". The empty line that ends the head is
// included, so a body can follow directly.
std::string response_head(int status, const Headers& headers) {
  const char* reason = "Status";
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers)
    head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

namespace {

// The first byte asked for by "bytes=<first>-", the only form the bootstrap sends.
std::optional<std::uint64_t> open_range_start(const std::string& range) {
  // Eight characters are the prefix, one digit and the dash. "bytes=100-" has ten, so three are
  // taken from position 6: "100".
  if (!range.starts_with("bytes=") || !range.ends_with("-") || range.size() < 8)
    return std::nullopt;
  const std::string digits = range.substr(6, range.size() - 7);
  if (digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

// Answers with the file from the requested offset, or whole when no usable range applies. The
// options in serving let a test misbehave on purpose: ignore the range, state another
// content-range or stop early.
Reply file_reply(const RecordedRequest& request, const std::string& path,
                 const FileServing& serving) {
  const std::uint64_t size = std::filesystem::file_size(path);
  Headers headers;
  if (!serving.etag.empty())
    headers.emplace_back("etag", serving.etag);
  if (!serving.last_modified.empty())
    headers.emplace_back("last-modified", serving.last_modified);
  if (serving.accept_ranges)
    headers.emplace_back("accept-ranges", "bytes");

  std::uint64_t first = 0;
  const std::optional<std::string> range = request.header("range");
  const std::optional<std::string> if_range = request.header("if-range");
  // Without if-range the range holds. With it, the value must equal the current etag or date;
  // otherwise the client's part belongs to another file and the whole one is sent with 200.
  const bool same_file = !if_range || (!serving.etag.empty() && *if_range == serving.etag) ||
                         (!serving.last_modified.empty() && *if_range == serving.last_modified);
  int status = 200;
  if (range && serving.accept_ranges && !serving.ignore_range && same_file) {
    const std::optional<std::uint64_t> start = open_range_start(*range);
    if (!start || *start >= size) {
      headers.emplace_back("content-range", "bytes */" + std::to_string(size));
      return Reply::answer(416, "", headers);
    }
    first = *start;
    status = 206;
    // For 100 bytes from offset 40 this is "bytes 40-99/100", as the last position is inclusive.
    // An override that is empty leaves the header out.
    const std::string content_range =
        serving.content_range.value_or("bytes " + std::to_string(first) + "-" +
                                       std::to_string(size - 1) + "/" + std::to_string(size));
    if (!content_range.empty())
      headers.emplace_back("content-range", content_range);
  }
  headers.emplace_back("content-length", std::to_string(size - first));
  headers.emplace_back("connection", "close");
  std::uint64_t length = size - first;
  // Shortens what is sent but not the announced length: with 60 bytes to go and cut_after 10, the
  // head promises 60 and the connection ends after 10.
  if (serving.cut_after)
    length = std::min(length, *serving.cut_after);
  return Reply().send(response_head(status, headers)).send_file(path, first, length);
}

// Compresses in a single call. Adding 16 to the window bits makes zlib write a gzip header and
// trailer instead of its own.
std::string gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so one Z_FINISH call has room to finish; the string is
  // cut to the bytes really written afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (result != Z_STREAM_END)
    throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

// Feeds the same block of 1 MiB again and again, so a huge count costs memory just for the
// compressed result. A count of 0 still passes once through the loop with Z_FINISH and gives a
// complete, empty gzip stream.
std::string gzip_of_zeros(std::uint64_t count) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (std::uint64_t left = count;;) {
    const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    left -= piece;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = piece;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int result;
    // A full output buffer may mean more is pending, so deflate is called again. On the last piece
    // that goes on until the trailer is out.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      result = deflate(&stream, flush);
      // Z_BUF_ERROR is let through: it merely says there was nothing more to do, as when the
      // output had filled the buffer exactly.
      if (result == Z_STREAM_ERROR)
        throw std::runtime_error("deflate failed");
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    if (left == 0)
      break;
  }
  deflateEnd(&stream);
  return out;
}

// Frees the context even when the TestServer constructor throws while loading the certificate,
// because the member holding it is already built by then.
struct TestServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

namespace {

// One accepted connection, plain or over TLS.
class Channel {
 public:
  // ssl_ is null for a plain connection, and every method chooses its path by that. The descriptor
  // is borrowed: the destructor frees the TLS state and does not close the socket.
  Channel(int fd, SSL_CTX* tls) : fd_(fd), ssl_(tls != nullptr ? SSL_new(tls) : nullptr) {
    if (ssl_ != nullptr)
      SSL_set_fd(ssl_, fd);
  }
  ~Channel() { SSL_free(ssl_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }

  // Bytes read, 0 at the end or on an error.
  std::size_t read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      const int count = SSL_read(ssl_, buffer, static_cast<int>(size));
      return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    const ssize_t count = ::recv(fd_, buffer, size, 0);
    return count > 0 ? static_cast<std::size_t>(count) : 0;
  }

  // One send may take just a part, so the rest is tried again until nothing is left. False tells
  // serve that the client is gone.
  bool write(std::string_view data) {
    while (!data.empty()) {
      std::size_t count = 0;
      if (ssl_ != nullptr) {
        const int written = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (written <= 0)
          return false;
        count = static_cast<std::size_t>(written);
      } else {
        const ssize_t written = ::send(fd_, data.data(), data.size(), 0);
        if (written <= 0)
          return false;
        count = static_cast<std::size_t>(written);
      }
      data.remove_prefix(count);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::string lower(std::string text) {
  // Taking the character as unsigned matters: tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads one request; false when the connection ended before a whole one came.
bool read_request(Channel& channel, RecordedRequest& request) {
  std::string& raw = request.raw;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  // A read may end in the middle of the head or bring part of the body along, so all received
  // bytes are gathered in raw and searched anew.
  while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
    const std::size_t count = channel.read(buffer, sizeof buffer);
    if (count == 0)
      return false;
    raw.append(buffer, count);
  }
  const std::string_view head = std::string_view(raw).substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4.
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  request.target =
      std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::size_t content_length = 0;
  // head stops before the final empty line, so the last header has no line break: find gives npos,
  // substr takes the rest and the loop ends.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (lower(std::string(line.substr(0, colon))) == "content-length")
      content_length = std::stoul(std::string(value));
  }
  const std::size_t body_start = head_end + 4;
  // Part of the body may already be in raw. Without a content-length header the length stays 0 and
  // nothing more is read.
  while (raw.size() < body_start + content_length) {
    const std::size_t count = channel.read(buffer, sizeof buffer);
    if (count == 0)
      return false;
    raw.append(buffer, count);
  }
  request.body = raw.substr(body_start, content_length);
  return true;
}

}  // namespace

// Connections are accepted only after the TLS context is loaded, because serve uses tls_ without a
// lock.
TestServer::TestServer(Handler handler, std::optional<TlsFiles> tls, std::uint16_t port)
    : handler_(std::move(handler)), acceptor_(port) {
  if (tls) {
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (tls_->context == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->context, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the TLS certificate " + tls->certificate);
    }
  }
  acceptor_.start([this](int fd) { serve(fd); });
}

TestServer::~TestServer() {
  {
    // The flag changes under the mutex so that a serve call about to sleep cannot miss the
    // notification. The waits are woken before the acceptor is stopped; otherwise a stalled reply
    // would sleep on for up to an hour.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.stop();
}

std::string TestServer::url(std::string_view path) const {
  const std::string base = tls_ ? "https://localhost:" : "http://127.0.0.1:";
  return base + std::to_string(port()) + std::string(path);
}

// Returns a copy, since serve may append while the caller looks at the list.
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts all requests since the server was made, not since this call; false when the timeout
// passes first.
bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Applies to connections whose serve call starts afterwards; a wait already running keeps its old
// length.
void TestServer::delay_accepts(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  accept_delay_ = delay;
}

void TestServer::serve(int fd) {
  {
    std::unique_lock lock(mutex_);
    // The delay comes before the handshake. With a delay of zero this just checks the flag, so a
    // connection arriving during the stop is left unanswered.
    if (changed_.wait_for(lock, accept_delay_, [&] { return stopping_; }))
      return;
  }
  Channel channel(fd, tls_ ? tls_->context : nullptr);
  RecordedRequest request;
  bool received = false;
  if (channel.handshake())
    received = read_request(channel, request);
  if (received) {
    {
      // Recorded before the handler runs, so a test can see a request whose reply is still paused.
      // The lock is released first, which lets a handler call requests() without a deadlock.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    changed_.notify_all();
    const Reply reply = handler_(request);
    for (const Reply::Step& step : reply.steps) {
      if (step.pause.count() > 0) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, step.pause, [&] { return stopping_; }))
          break;
      }
      if (!step.bytes.empty() && !channel.write(step.bytes))
        break;
      if (!step.file.empty()) {
        std::ifstream in(step.file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(step.file_offset));
        // Without a length this is a limit no file reaches, so the end of the file stops the loop.
        std::uint64_t left = step.file_length.value_or(UINT64_MAX);
        char buffer[65536];
        bool written = true;
        // Judged by gcount and not by the stream's state: the last, short read sets the fail bit
        // but still delivers bytes. A file of 100000 bytes goes out as 65536 and 34464.
        while (written && left > 0 &&
               in.read(buffer,
                       static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof buffer)))
                       .gcount() > 0) {
          const auto count = static_cast<std::size_t>(in.gcount());
          written = channel.write(std::string_view(buffer, count));
          left -= count;
        }
        if (!written)
          break;
      }
    }
  }
}

}  // namespace test_support
