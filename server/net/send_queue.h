#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/system.h"
#include "server/net/transport.h"

namespace update_server {

/// What is still to go out on one connection: answer bytes, and pieces of release files that
/// are read only as they are sent. The room of the bytes sent is kept for the next ones, so
/// that a connection's answers, once they fit, take nothing more from the heap.
class SendQueue {
 public:
  void append(std::string_view bytes);
  /// The bytes at the queue's end, to append to in place: those of the last item, or of a new
  /// one where the last is a file's.
  std::string& bytes();
  void append_file(std::shared_ptr<const shared::sys::FileDescriptor> file, std::uint64_t offset,
                   std::uint64_t length);
  bool empty() const { return first_ == end_; }
  /// Moves what other holds to the end of this queue; other keeps room of this one's.
  void take(SendQueue& other);
  void clear();

  /// Sends as much as the transport takes, up to budget bytes: Done when all went out,
  /// WantWrite (or, over TLS, WantRead) when the client has to take some first, WantWrite
  /// too when the budget ran out with more to go, Failed when the connection cannot go on.
  Io send(Transport& transport, std::size_t budget);

 private:
  struct Item {
    std::string bytes;  // when file is null
    std::size_t sent = 0;
    std::shared_ptr<const shared::sys::FileDescriptor> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // of the file piece still to go
  };
  /// A new item at the end, in the room of one sent before where there is one.
  Item& add_item();
  /// The first item is sent: its file let go, its room kept.
  void drop_first();
  Io send_bytes(Transport& transport, Item& item, std::size_t& budget);
  Io send_file(Transport& transport, Item& item, std::size_t& budget);
  /// TLS encrypts in the program: the next part of a file piece is read into an item of
  /// bytes before it, which goes out the same way as any other.
  bool stage_file_part();

  // What is still to go is items_[first_, end_); the items before and after it are room.
  std::vector<Item> items_;
  std::size_t first_ = 0;
  std::size_t end_ = 0;
};

}  // namespace update_server
