// The progress window of the command backend (Linux, and the test build on a Mac): zenity,
// fed percentages and its text on its standard input, when a display is there.
#include <signal.h>

#include <atomic>
#include <span>
#include <string>
#include <utility>

#include "base/bogus_restrict_warning.h"
#include "base/system.h"
#include "platform/progress_window.h"

namespace platform {
namespace {

// Wide enough for the text line not to wrap.
constexpr const char* window_width = "--width=420";

// The zenity whose window is up, for take_away_progress_window on any thread; 0 when none.
// Whoever takes a pid out of here ends that zenity, so that it is ended and waited for once.
std::atomic<pid_t> open_zenity{0};

void end_zenity(pid_t child) {
  ::kill(child, SIGTERM);
  (void)shared::sys::wait_for(child);
}

struct Zenity {
  pid_t child;
  shared::sys::FileDescriptor input;
};

std::optional<Zenity> start_zenity(const std::string& title, ProgressBar bar) {
  auto pipe = shared::sys::make_nonblocking_pipe(shared::sys::NonblockingEnds::Write);
  if (!pipe)
    return std::nullopt;
  std::vector<std::string> args = {"--progress", "--no-cancel",      "--auto-close",
                                   window_width, "--title=" + title, "--text=" + title};
  if (bar == ProgressBar::Pulsing)
    args.insert(args.begin() + 1, "--pulsate");
  const auto child = shared::sys::spawn_from_path_reading("zenity", args, pipe->read_end);
  if (!child)
    return std::nullopt;
  return Zenity{*child, std::move(pipe->write_end)};
}

// zenity reads a text line's backslashes as escapes.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

class ZenityProgressWindow final : public ProgressWindow {
 public:
  ZenityProgressWindow(std::string title, ProgressBar bar, Zenity zenity)
      : title_(std::move(title)), bar_(bar), zenity_(std::move(zenity)) {}

  // Closing its input ends zenity: with --auto-close its window goes at the end of its input.
  // It is not waited for: the window must not hold the bootstrap up, and the exit follows soon.
  ~ZenityProgressWindow() override {
    pid_t child = zenity_.child;
    open_zenity.compare_exchange_strong(child, 0);
  }

  void show(std::optional<unsigned> percent, const std::string& text) override {
    if (!percent && bar_ == ProgressBar::Filling)
      start_pulsing();
    std::string lines;
    if (percent && bar_ == ProgressBar::Filling)
      lines = std::to_string(*percent) + "\n";
    // The title stays the window's first line; "\n" is zenity's own line break.
    BOGUS_RESTRICT_WARNING_OFF
    lines += "#" + escaped(title_) + "\\n" + escaped(text) + "\n";
    BOGUS_RESTRICT_WARNING_ON
    write(lines);
  }

  void handle_events() override {}  // zenity is a process of its own

  void abandon() override {
    zenity_.input = shared::sys::FileDescriptor();
    pid_t child = zenity_.child;
    if (open_zenity.compare_exchange_strong(child, 0))
      end_zenity(child);
  }

 private:
  void write(const std::string& lines) {
    if (!zenity_.input.valid())
      return;
    const auto written = shared::sys::write(zenity_.input, std::as_bytes(std::span(lines)));
    // Lines this short go into a pipe whole or not at all. A full pipe (zenity is slow)
    // drops them; a closed one (zenity has gone) ends the window.
    if (!written && written.error().kind() != shared::ErrorKind::WouldBlock &&
        written.error().kind() != shared::ErrorKind::Interrupted) {
      zenity_.input = shared::sys::FileDescriptor();
    }
  }

  // zenity cannot turn a filling bar into a pulsing one, so a pulsing window takes the place
  // of the filling one, which closes at the end of its input. Should no new window start,
  // the old one goes on with the text alone.
  void start_pulsing() {
    bar_ = ProgressBar::Pulsing;
    if (!zenity_.input.valid())
      return;
    std::optional<Zenity> pulsing = start_zenity(title_, ProgressBar::Pulsing);
    if (!pulsing)
      return;
    pid_t child = zenity_.child;
    if (!open_zenity.compare_exchange_strong(child, pulsing->child)) {
      end_zenity(pulsing->child);  // the window was taken away meanwhile
      zenity_.input = shared::sys::FileDescriptor();
      return;
    }
    zenity_ = std::move(*pulsing);
  }

  std::string title_;
  ProgressBar bar_;
  Zenity zenity_;
};

bool has_display() {
  return shared::sys::environment("DISPLAY") || shared::sys::environment("WAYLAND_DISPLAY");
}

}  // namespace

std::unique_ptr<ProgressWindow> ProgressWindow::open(const std::string& title, ProgressBar bar) {
  if (!has_display())
    return nullptr;
  std::optional<Zenity> zenity = start_zenity(title, bar);
  if (!zenity)
    return nullptr;
  open_zenity.store(zenity->child);
  return std::make_unique<ZenityProgressWindow>(title, bar, std::move(*zenity));
}

void take_away_progress_window() {
  if (const pid_t child = open_zenity.exchange(0); child != 0)
    end_zenity(child);
}

}  // namespace platform
