#include "shared/progress/progress.h"

namespace shared::progress {
namespace {

// Often enough to look smooth; rarely enough that the window costs the download nothing.
constexpr std::chrono::milliseconds update_interval(250);

unsigned percent_of(std::uint64_t written, std::uint64_t total) {
  if (written >= total)
    return 100;
  return static_cast<unsigned>(static_cast<unsigned __int128>(written) * 100 / total);
}

}  // namespace

Progress::Progress(std::string title, std::uint64_t total)
    : total_(total), window_(platform::ProgressWindow::open(title)) {}

void Progress::add_written(std::uint64_t count) {
  written_ += count;
  if (!window_)
    return;
  const unsigned percent = percent_of(written_, total_);
  if (percent == shown_percent_)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (shown_percent_ && now - shown_at_ < update_interval)
    return;
  window_->show_percent(percent);
  shown_percent_ = percent;
  shown_at_ = now;
}

void Progress::close() {
  if (!window_)
    return;
  if (shown_percent_ != 100u)
    window_->show_percent(100);
  window_.reset();
}

void Progress::abandon() {
  if (!window_)
    return;
  window_->abandon();
  window_.reset();
}

}  // namespace shared::progress
