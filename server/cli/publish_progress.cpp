/*
 * Shows how a publish is going, as whole lines and, on a terminal, one progress line redrawn in
 * place. The text is built by functions that take the time as an argument; PublishProgress adds
 * the clock and remembers the patch it is in and whether a progress line is open. line and patch
 * share that state: line closes what patch left open.
 */
#include "server/cli/publish_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace update_server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1 << 20;
// A terminal's line is redrawn four times a second at most.
constexpr auto redraw_every = 250ms;
// Enough of a SHA-1 to tell releases apart on a narrow terminal.
constexpr std::size_t short_sha1 = 12;

// Cut, not rounded, to one decimal.
std::string tenths_text(std::uint64_t tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string mib_text(std::uint64_t bytes) {
  // Multiplied before the division to keep the tenth: 1,600,000 bytes give 15, shown as "1.5".
  return tenths_text(bytes * 10 / mib);
}

std::string time_left_text(std::uint64_t seconds) {
  if (seconds < 60)
    return std::to_string(seconds) + " s left";
  return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s left";
}

// The columns of the terminal at out; a line as long would wrap, and could not be redrawn.
std::size_t terminal_columns(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  // Used when out is no terminal or reports no width.
  return 80;
}

}  // namespace

std::string patch_progress_text(const PatchProgress& progress, std::chrono::milliseconds in_patch) {
  std::string text = "patch from " + std::string(progress.base_sha1) + ": " +
                     mib_text(progress.done) + " of " + mib_text(progress.total) + " MiB";
  const auto ms = static_cast<std::uint64_t>(in_patch.count());
  // Too early for a rate; this also keeps ms from being zero in the division below.
  if (in_patch < 1s || progress.done == 0)
    return text;
  // Bytes a second, from the whole patch so far.
  const std::uint64_t rate = progress.done * 1000 / ms;
  text += ", " + mib_text(rate) + " MiB/s";
  // Rounded up: 7,000,000 bytes left at 1,500,000 a second show 5 s, not 4. A rate of 0 would
  // divide by zero.
  if (rate > 0 && progress.done < progress.total)
    text += ", " + time_left_text((progress.total - progress.done + rate - 1) / rate);
  return text;
}

std::string patch_progress_text(const PatchProgress& progress, std::chrono::milliseconds in_patch,
                                std::size_t width) {
  std::string text = patch_progress_text(progress, in_patch);
  // The SHA-1 is shortened first, to save the figures at the end; what is still too long is cut.
  if (text.size() > width && progress.base_sha1.size() > short_sha1) {
    PatchProgress shorter = progress;
    shorter.base_sha1 = progress.base_sha1.substr(0, short_sha1);
    text = patch_progress_text(shorter, in_patch);
  }
  text.resize(std::min(text.size(), width));
  return text;
}

void PublishProgress::line(std::string_view text) {
  if (output_ == PublishOutput::quiet)
    return;
  // The outcome of a patch takes the place of its progress.
  if (open_)
    std::fputs("\r\x1b[K", out_);
  open_ = false;
  // Makes the next patch call count as a new patch, with its own start time, even from the same
  // base.
  patch_base_.clear();
  std::fprintf(out_, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

void PublishProgress::patch(const PatchProgress& progress) {
  const Clock::time_point now = Clock::now();
  const bool begun = patch_base_ != progress.base_sha1;
  if (begun) {
    patch_base_ = progress.base_sha1;
    start_ = now;
  }
  switch (output_) {
    case PublishOutput::quiet:
      return;
    case PublishOutput::log:
      if (begun) {
        std::fprintf(out_, "patch from %.*s: begun, from the release's %llu bytes\n",
                     static_cast<int>(progress.base_sha1.size()), progress.base_sha1.data(),
                     static_cast<unsigned long long>(progress.total));
        std::fflush(out_);
      }
      return;
    case PublishOutput::terminal:
      // The last state is drawn however recent the previous drawing, so the line does not stop
      // short of the total.
      if (begun || now - shown_ >= redraw_every || progress.done == progress.total)
        show(progress, now);
      return;
  }
}

void PublishProgress::show(const PatchProgress& progress, Clock::time_point now) {
  const std::string text = patch_progress_text(
      progress, std::chrono::duration_cast<std::chrono::milliseconds>(now - start_),
      terminal_columns(out_) - 1);
  // The text goes over the old one from the first column, and the escape code clears what a longer
  // one left behind.
  std::fprintf(out_, "\r%s\x1b[K", text.c_str());
  std::fflush(out_);
  open_ = true;
  shown_ = now;
}

}  // namespace update_server
