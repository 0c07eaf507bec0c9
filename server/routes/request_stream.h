#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/system.h"
#include "server/net/peer.h"
#include "server/net/send_queue.h"

namespace update_server {

/// One whole request, already read, as httplib reads it, and the answer httplib writes, into
/// the connection's queue. Nothing here waits on the network.
class RequestStream final : public httplib::Stream {
 public:
  /// request holds exactly the request's bytes. continue_sent: the client was already told
  /// "100 Continue", which httplib would tell it again.
  RequestStream(std::string_view request, SendQueue& answer, const Peer& peer, int socket,
                bool continue_sent);
  ~RequestStream() override;
  RequestStream(const RequestStream&) = delete;
  RequestStream& operator=(const RequestStream&) = delete;

  /// Whether a handler asked for the connection to end after this answer.
  bool close_requested() const { return close_requested_; }
  /// For a handler: end the connection once this answer is sent, as its request was not read
  /// to the end (the client still sends bytes that belong to no request).
  void close_after_answer() { close_requested_ = true; }
  /// For a content provider: length bytes of the file from offset are part of the answer, sent
  /// without reading them into the program where the connection allows. Asked for none, it
  /// fails, which ends the answer and its connection.
  bool send_file_piece(std::shared_ptr<const shared::sys::FileDescriptor> file,
                       std::uint64_t offset, std::size_t length, httplib::DataSink& sink);

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return socket_; }

 private:
  std::string_view request_;
  std::size_t read_ = 0;
  SendQueue* answer_;
  const Peer* peer_;
  int socket_;
  bool skip_continue_;
  bool close_requested_ = false;
  // The file piece that the next write of the marker stands for.
  std::shared_ptr<const shared::sys::FileDescriptor> file_;
  std::uint64_t file_offset_ = 0;
};

}  // namespace update_server
