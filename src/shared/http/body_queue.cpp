/*
 * Keeps pieces whole and copies them out in the reader's sizes, with first_read_ marking how far
 * the front piece is used up. held_, shared by add and take, decides pausing and resuming.
 */
#include "shared/http/body_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace shared::http {

bool BodyQueue::add(std::string_view piece) {
  // The check comes before the piece is counted, so held_ can pass the limit by one piece: at
  // limit 100 with 90 held, 20 more are still kept.
  if (held_ >= limit_) {
    paused_ = true;
    return false;
  }
  pieces_.emplace_back(piece);
  held_ += piece.size();
  return true;
}

bool BodyQueue::take_resume() {
  return std::exchange(resume_, false);
}

BodyQueue::Taken BodyQueue::take(std::span<std::byte> buffer) {
  std::size_t count = 0;
  while (count < buffer.size() && !pieces_.empty()) {
    const std::string& piece = pieces_.front();
    const std::size_t part = std::min(buffer.size() - count, piece.size() - first_read_);
    std::memcpy(buffer.data() + count, piece.data() + first_read_, part);
    count += part;
    first_read_ += part;
    if (first_read_ == piece.size()) {
      pieces_.pop_front();
      first_read_ = 0;
    }
  }
  held_ -= count;
  bool wake_worker = false;
  // Only a refused piece sets paused_, so the reader wakes the worker once per pause, not on each
  // read below half.
  if (paused_ && held_ <= limit_ / 2) {
    paused_ = false;
    resume_ = true;
    wake_worker = true;
  }
  return {count, wake_worker};
}

}  // namespace shared::http
