/*
 * Holds what a connection still has to send in a vector of items, where first_ and end_ bound the
 * pending ones and the slots outside are kept for reuse. Appending fills slots at the back, while
 * send works on the front item until the queue is empty, the budget is spent or the transport
 * stops it. A file piece goes straight to the transport on a plain connection; over TLS it is
 * first read, part by part, into byte items placed ahead of it. Adding an item can move the whole
 * vector, so references to items must not be kept across that.
 */
#include "server/net/send_queue.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace update_server {
namespace {

constexpr std::size_t file_part = 64 * 1024;

}  // namespace

SendQueue::Item& SendQueue::add_item() {
  if (end_ == items_.size())
    items_.emplace_back();
  Item& item = items_[end_++];
  item.bytes.clear();
  item.sent = 0;
  item.file.reset();
  item.offset = 0;
  item.length = 0;
  return item;
}

void SendQueue::drop_first() {
  items_[first_].file.reset();
  // An emptied queue starts again at slot 0, so the next answers reuse the old slots instead of
  // growing the vector.
  if (++first_ == end_)
    first_ = end_ = 0;
}

void SendQueue::clear() {
  for (std::size_t i = first_; i < end_; ++i)
    items_[i].file.reset();
  first_ = end_ = 0;
}

std::string& SendQueue::bytes() {
  if (empty() || items_[end_ - 1].file)
    add_item();
  return items_[end_ - 1].bytes;
}

void SendQueue::append(std::string_view bytes) {
  if (!bytes.empty())
    this->bytes().append(bytes);
}

void SendQueue::take(SendQueue& other) {
  if (empty()) {
    // The whole of other's comes here, and the room of this one's goes there.
    std::swap(items_, other.items_);
    std::swap(first_, other.first_);
    std::swap(end_, other.end_);
    other.clear();
    return;
  }
  for (std::size_t i = other.first_; i < other.end_; ++i) {
    Item& item = add_item();
    // The swap hands this queue's spare string to other, so neither side loses its room.
    std::swap(item, other.items_[i]);
  }
  other.clear();
}

void SendQueue::append_file(std::shared_ptr<const shared::sys::FileDescriptor> file,
                            std::uint64_t offset, std::uint64_t length) {
  if (length == 0)
    return;
  Item& item = add_item();
  item.file = std::move(file);
  item.offset = offset;
  item.length = length;
}

Io SendQueue::send(Transport& transport, std::size_t budget) {
  while (!empty()) {
    if (budget == 0)
      return Io::WantWrite;
    Item& item = items_[first_];
    if (item.file && transport.is_tls()) {
      if (!stage_file_part())
        return Io::Failed;
      // The staged part is now the first item, and item may dangle after the insert, so the loop
      // fetches the front again.
      continue;
    }
    const Io result =
        item.file ? send_file(transport, item, budget) : send_bytes(transport, item, budget);
    if (result != Io::Done)
      return result;
  }
  return Io::Done;
}

Io SendQueue::send_bytes(Transport& transport, Item& item, std::size_t& budget) {
  while (item.sent < item.bytes.size()) {
    std::size_t sent = 0;
    const Io result = transport.send(item.bytes.data() + item.sent,
                                     std::min(item.bytes.size() - item.sent, budget), sent);
    if (result != Io::Done)
      return result;
    item.sent += sent;
    budget -= sent;
    // An item that ends exactly with the budget is still dropped: a lone one of 100 bytes with a
    // budget of 100 gives Done, one of 150 stops here with sent at 100.
    if (budget == 0 && item.sent < item.bytes.size())
      return Io::WantWrite;
  }
  drop_first();
  return Io::Done;
}

Io SendQueue::send_file(Transport& transport, Item& item, std::size_t& budget) {
  while (item.length > 0) {
    if (budget == 0)
      return Io::WantWrite;
    std::size_t sent = 0;
    const Io result = transport.send_file(
        item.file->get(), item.offset,
        static_cast<std::size_t>(std::min<std::uint64_t>(item.length, budget)), sent);
    if (result != Io::Done)
      return result;
    item.offset += sent;
    item.length -= sent;
    budget -= sent;
  }
  drop_first();
  return Io::Done;
}

// Needs a file item at the front with length above 0, which append_file ensures by skipping empty
// pieces. With full reads, 150 KiB go out as parts of 64, 64 and 22 KiB.
bool SendQueue::stage_file_part() {
  // The part goes into an item before the file's: the room of the one sent before it, or one
  // made at the front.
  if (first_ == 0) {
    items_.insert(items_.begin(), Item{});
    ++end_;
  } else {
    --first_;
  }
  Item& staged = items_[first_];
  Item& item = items_[first_ + 1];
  staged.sent = 0;
  staged.file.reset();
  staged.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(item.length, file_part)));
  const ssize_t count = ::pread(item.file->get(), staged.bytes.data(), staged.bytes.size(),
                                static_cast<off_t>(item.offset));
  // A file that shrank ends the answer short: the client sees too few bytes.
  if (count <= 0)
    return false;
  staged.bytes.resize(static_cast<std::size_t>(count));
  item.offset += staged.bytes.size();
  item.length -= staged.bytes.size();
  if (item.length == 0) {
    // The file's item goes: the staged part takes its place.
    std::swap(staged, item);
    // After the swap the first slot holds the file, so this releases it and leaves the staged
    // bytes at the front.
    drop_first();
  }
  return true;
}

}  // namespace update_server
