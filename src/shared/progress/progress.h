#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/progress_window.h"
#include "shared/progress/progress_text.h"

namespace shared::progress {

/// The progress of one download: the bytes written to the target so far, over all tries,
/// against the expected total. Where the platform has a progress window, it shows the bar, the
/// amount, the speed and the time left, four times a second at most, and is given a moment to
/// handle its events every 50 ms while bytes arrive. The bar and the amount are the most the
/// file has held: a try that starts the file over leaves them until it passes them.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// A total of 0 is taken as unknown: the bar pulses and the text gives no total.
  Progress(std::string title, std::uint64_t total, Clock clock = std::chrono::steady_clock::now);

  /// The byte-count callback: count bytes have just been written.
  void add_written(std::uint64_t count);
  /// The file is emptied: the bytes written from now on fill it again from its start.
  void start_over() { in_file_ = 0; }
  /// Ends the progress: a window shows the bar full and closes.
  void close();
  /// Ends a download that failed: a window goes away without showing it finished.
  void abandon();

  std::uint64_t written() const { return written_; }
  std::uint64_t total() const { return total_; }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t written;
  };

  void show(std::chrono::steady_clock::time_point now);
  /// Whether the total still holds: it is known and the file has not grown past it.
  bool total_holds() const { return total_ != 0 && reached_ <= total_; }
  std::optional<std::uint64_t> bytes_per_second(std::chrono::steady_clock::time_point now) const;

  std::uint64_t total_;
  std::uint64_t written_ = 0;
  /// How much the file holds now, and the most it has held over all tries.
  std::uint64_t in_file_ = 0;
  std::uint64_t reached_ = 0;
  Clock clock_;
  std::unique_ptr<platform::ProgressWindow> window_;
  /// What was written when, over the last few seconds, for the speed.
  std::deque<Sample> samples_;
  std::chrono::steady_clock::time_point shown_at_;
  std::chrono::steady_clock::time_point events_at_;
  bool shown_ = false;
};

}  // namespace shared::progress
