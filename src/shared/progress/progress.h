#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/progress_window.h"

namespace shared::progress {

/// The progress of one download: the bytes written to the target so far, over all tries,
/// against the expected total. Where the platform has a progress window, it shows the whole
/// percentage, a few times a second at most.
class Progress {
 public:
  Progress(std::string title, std::uint64_t total);

  /// The byte-count callback: count bytes have just been written.
  void add_written(std::uint64_t count);
  /// Ends the progress: a window shows 100 and closes.
  void close();
  /// Ends a download that failed: a window goes away without showing 100.
  void abandon();

  std::uint64_t written() const { return written_; }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_;
  std::uint64_t written_ = 0;
  std::unique_ptr<platform::ProgressWindow> window_;
  std::optional<unsigned> shown_percent_;
  std::chrono::steady_clock::time_point shown_at_;
};

}  // namespace shared::progress
