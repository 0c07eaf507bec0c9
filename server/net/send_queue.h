#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/system.h"
#include "server/net/transport.h"

namespace update_server {

/// What is still to go out on one connection: answer bytes, and pieces of release files that
/// are read only as they are sent.
class SendQueue {
 public:
  void append(std::string_view bytes);
  void append_file(std::shared_ptr<const shared::sys::FileDescriptor> file, std::uint64_t offset,
                   std::uint64_t length);
  bool empty() const { return items_.empty(); }
  /// Moves what other holds to the end of this queue.
  void take(SendQueue& other);
  void clear() { items_.clear(); }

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
  Io send_bytes(Transport& transport, Item& item, std::size_t& budget);
  Io send_file(Transport& transport, Item& item, std::size_t& budget);
  /// TLS encrypts in the program: the next part of a file piece is read into an item of
  /// bytes before it, which goes out the same way as any other.
  bool stage_file_part(Item& item);

  std::deque<Item> items_;
};

}  // namespace update_server
