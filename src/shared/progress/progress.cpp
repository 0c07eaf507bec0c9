#include "shared/progress/progress.h"

#include <algorithm>
#include <utility>

namespace shared::progress {
namespace {

using std::chrono::milliseconds;

// Often enough to look alive; rarely enough that the window costs the download nothing.
constexpr milliseconds show_interval(250);
// A window that does not handle its events for longer looks hung to the player.
constexpr milliseconds events_interval(50);
// The speed is what came in over the last few seconds, and not known before a second is seen.
constexpr milliseconds speed_span(3000);
constexpr milliseconds speed_shortest_span(1000);

std::uint64_t percent_of(std::uint64_t written, std::uint64_t total) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(written) * 100 / total);
}

}  // namespace

Progress::Progress(std::string title, std::uint64_t total, Clock clock)
    : total_(total),
      clock_(std::move(clock)),
      window_(platform::ProgressWindow::open(
          title, total == 0 ? platform::ProgressBar::Pulsing : platform::ProgressBar::Filling)) {
  if (window_) {
    const auto now = clock_();
    samples_.push_back({now, 0});
    events_at_ = now;
  }
}

void Progress::add_written(std::uint64_t count) {
  written_ += count;
  in_file_ += count;
  reached_ = std::max(reached_, in_file_);
  if (!window_)
    return;
  const auto now = clock_();
  if (!shown_ || now - shown_at_ >= show_interval) {
    show(now);
  } else if (now - events_at_ >= events_interval) {
    window_->handle_events();
    events_at_ = now;
  }
}

void Progress::show(std::chrono::steady_clock::time_point now) {
  samples_.push_back({now, written_});
  while (samples_.size() > 2 && now - samples_[1].at >= speed_span)
    samples_.pop_front();

  ProgressFigures figures;
  figures.done = reached_;
  figures.bytes_per_second = bytes_per_second(now);
  std::optional<unsigned> percent;
  if (total_holds()) {
    figures.total = total_;
    // A full bar means done: it waits for close().
    percent = static_cast<unsigned>(std::min<std::uint64_t>(percent_of(reached_, total_), 99));
    if (figures.bytes_per_second && *figures.bytes_per_second != 0) {
      // What is still to come, which after a start-over includes what the file held before.
      const std::uint64_t left = total_ - in_file_;
      figures.seconds_left =
          left / *figures.bytes_per_second + (left % *figures.bytes_per_second != 0 ? 1 : 0);
    }
  }
  window_->show(percent, progress_text(figures));
  window_->handle_events();
  shown_ = true;
  shown_at_ = now;
  events_at_ = now;
}

std::optional<std::uint64_t> Progress::bytes_per_second(
    std::chrono::steady_clock::time_point now) const {
  const Sample& oldest = samples_.front();
  const auto span = std::chrono::duration_cast<milliseconds>(now - oldest.at);
  if (span < speed_shortest_span)
    return std::nullopt;
  const unsigned __int128 bytes = written_ - oldest.written;
  return static_cast<std::uint64_t>(bytes * 1000 / static_cast<std::uint64_t>(span.count()));
}

void Progress::close() {
  if (!window_)
    return;
  if (total_holds())
    window_->show(
        100, progress_text(
                 {.done = reached_, .total = total_, .bytes_per_second = {}, .seconds_left = {}}));
  window_.reset();
}

void Progress::abandon() {
  if (!window_)
    return;
  window_->abandon();
  window_.reset();
}

}  // namespace shared::progress
