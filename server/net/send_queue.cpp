#include "server/net/send_queue.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace update_server {
namespace {

constexpr std::size_t file_part = 64 * 1024;

}  // namespace

void SendQueue::append(std::string_view bytes) {
  if (bytes.empty())
    return;
  if (items_.empty() || items_.back().file)
    items_.emplace_back();
  items_.back().bytes.append(bytes);
}

void SendQueue::take(SendQueue& other) {
  if (items_.empty()) {
    items_.swap(other.items_);
    return;
  }
  std::ranges::move(other.items_, std::back_inserter(items_));
  other.items_.clear();
}

void SendQueue::append_file(std::shared_ptr<const shared::sys::FileDescriptor> file,
                            std::uint64_t offset, std::uint64_t length) {
  if (length == 0)
    return;
  Item item;
  item.file = std::move(file);
  item.offset = offset;
  item.length = length;
  items_.push_back(std::move(item));
}

Io SendQueue::send(Transport& transport, std::size_t budget) {
  while (!items_.empty()) {
    if (budget == 0)
      return Io::WantWrite;
    Item& item = items_.front();
    if (item.file && transport.is_tls()) {
      if (!stage_file_part(item))
        return Io::Failed;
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
    if (budget == 0 && item.sent < item.bytes.size())
      return Io::WantWrite;
  }
  items_.pop_front();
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
  items_.pop_front();
  return Io::Done;
}

bool SendQueue::stage_file_part(Item& item) {
  std::string part(static_cast<std::size_t>(std::min<std::uint64_t>(item.length, file_part)), '\0');
  const ssize_t count =
      ::pread(item.file->get(), part.data(), part.size(), static_cast<off_t>(item.offset));
  // A file that shrank ends the answer short: the client sees too few bytes.
  if (count <= 0)
    return false;
  part.resize(static_cast<std::size_t>(count));
  item.offset += part.size();
  item.length -= part.size();
  Item staged;
  staged.bytes = std::move(part);
  if (item.length == 0)
    items_.front() = std::move(staged);
  else
    items_.push_front(std::move(staged));
  return true;
}

}  // namespace update_server
