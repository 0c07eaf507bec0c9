#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>

namespace shared::http {

/// The body on its way from the worker, which adds curl's pieces as they come, to the reader,
/// which takes them in sizes of its own. Full is `limit` bytes held: a full queue refuses the
/// next piece, which pauses the transfer, and lets it go on once the reader has taken it down
/// to half, so that memory stays the same whatever the size of the body. Empty is no byte
/// held. Not locked: its owner guards it.
class BodyQueue {
 public:
  /// wake_batch: the body a waiting reader is woken for while the worker still has more.
  BodyQueue(std::size_t limit, std::size_t wake_batch) : limit_(limit), wake_batch_(wake_batch) {}

  // The worker's side.
  /// Keeps the piece; false when full, and the piece is to be offered again on resume.
  [[nodiscard]] bool add(std::string_view piece);
  /// The whole body has been added.
  void end() { ended_ = true; }
  /// Whether the waiting reader has a batch worth waking it for.
  bool batch_for_reader() const { return reader_waiting_ && held_ >= wake_batch_; }
  /// Whether the waiting reader has anything at all, for when the worker has nothing more.
  bool anything_for_reader() const { return reader_waiting_ && !pieces_.empty(); }
  /// Whether the reader has let the paused transfer go on since this was last asked.
  bool take_resume();

  // The reader's side.
  void set_reader_waiting(bool waiting) { reader_waiting_ = waiting; }
  bool empty() const { return pieces_.empty(); }
  bool ended() const { return ended_; }

  struct Taken {
    std::size_t count;
    bool wake_worker;  // the paused transfer may go on now
  };
  /// Moves as much of the body as fits into buffer.
  Taken take(std::span<std::byte> buffer);

 private:
  const std::size_t limit_;
  const std::size_t wake_batch_;
  std::deque<std::string> pieces_;  // as curl delivered them
  std::size_t first_read_ = 0;      // of the first piece
  std::size_t held_ = 0;
  bool reader_waiting_ = false;
  bool paused_ = false;
  bool resume_ = false;
  bool ended_ = false;
};

}  // namespace shared::http
