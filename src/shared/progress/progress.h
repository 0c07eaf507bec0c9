#pragma once

#include <cstdint>
#include <string>

namespace shared::progress {

/// The progress of one download: the bytes written to the target so far, over all tries,
/// against the expected total. Nothing is displayed.
class Progress {
 public:
  Progress(std::string title, std::uint64_t total);

  /// The byte-count callback: count bytes have just been written.
  void add_written(std::uint64_t count) { written_ += count; }
  void close() {}

  std::uint64_t written() const { return written_; }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_;
  std::uint64_t written_ = 0;
};

}  // namespace shared::progress
