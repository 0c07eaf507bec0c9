#include "server/routes/request_stream.h"

#include <algorithm>

namespace update_server {
namespace {

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// What httplib is handed to write in place of a file's bytes.
const char* file_piece_marker() {
  static const char marker = 0;
  return &marker;
}

}  // namespace

RequestStream::RequestStream(std::string_view request, SendQueue& answer, const Peer& peer,
                             int socket, bool continue_sent)
    : request_(request),
      answer_(&answer),
      peer_(&peer),
      socket_(socket),
      skip_continue_(continue_sent) {}

RequestStream::~RequestStream() = default;

ssize_t RequestStream::read(char* ptr, size_t size) {
  const std::size_t count = std::min(size, request_.size() - read_);
  std::copy_n(request_.data() + read_, count, ptr);
  read_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  if (ptr == file_piece_marker()) {
    answer_->append_file(std::move(file_), file_offset_, size);
    return static_cast<ssize_t>(size);
  }
  const std::string_view bytes(ptr, size);
  if (std::exchange(skip_continue_, false) && bytes == continue_line)
    return static_cast<ssize_t>(size);
  answer_->append(bytes);
  return static_cast<ssize_t>(size);
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_->remote_ip;
  port = peer_->remote_port;
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = peer_->local_ip;
  port = peer_->local_port;
}

bool RequestStream::send_file_piece(std::shared_ptr<const shared::sys::FileDescriptor> file,
                                    std::uint64_t offset, std::size_t length,
                                    httplib::DataSink& sink) {
  // httplib calls a provider again for as long as it has not written all it should: one that
  // writes nothing would be called for ever, so it ends the answer instead.
  if (length == 0)
    return false;
  // httplib passes every byte of a body through the stream's write; the stream is told which
  // file piece stands behind the marker it is then handed.
  file_ = std::move(file);
  file_offset_ = offset;
  return sink.write(file_piece_marker(), length);
}

}  // namespace update_server
