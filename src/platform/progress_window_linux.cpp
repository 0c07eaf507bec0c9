// The progress window on desktops without a native progress API of our own: zenity, fed
// percentages on its standard input, when a display is there.
#include <signal.h>

#include <span>
#include <string>
#include <utility>

#include "platform/progress_window.h"
#include "shared/system.h"

namespace platform {
namespace {

class ZenityProgressWindow final : public ProgressWindow {
 public:
  ZenityProgressWindow(pid_t child, shared::sys::FileDescriptor input)
      : child_(child), input_(std::move(input)) {}

  // Closing its input ends zenity (it has seen 100 by then and closes itself). It is not
  // waited for: the window must not hold the bootstrap up, and the exit follows soon.
  ~ZenityProgressWindow() override = default;

  void show_percent(unsigned percent) override {
    if (!input_.valid())
      return;
    const std::string line = std::to_string(percent) + "\n";
    const auto written = shared::sys::write(input_, std::as_bytes(std::span(line)));
    // A line this short goes into a pipe whole or not at all. A full pipe (zenity is slow)
    // drops this percentage; a closed one (zenity has gone) ends the window.
    if (!written && written.error().kind() != shared::ErrorKind::WouldBlock &&
        written.error().kind() != shared::ErrorKind::Interrupted) {
      input_ = shared::sys::FileDescriptor();
    }
  }

  void abandon() override {
    input_ = shared::sys::FileDescriptor();
    ::kill(child_, SIGTERM);
    (void)shared::sys::wait_for(child_);
  }

 private:
  pid_t child_;
  shared::sys::FileDescriptor input_;
};

bool has_display() {
  return shared::sys::environment("DISPLAY") || shared::sys::environment("WAYLAND_DISPLAY");
}

}  // namespace

std::unique_ptr<ProgressWindow> ProgressWindow::open(const std::string& title) {
  if (!has_display())
    return nullptr;
  auto pipe = shared::sys::make_nonblocking_pipe();
  if (!pipe)
    return nullptr;
  const auto child = shared::sys::spawn_from_path_reading(
      "zenity", {"--progress", "--no-cancel", "--auto-close", "--title=" + title}, pipe->read_end);
  if (!child)
    return nullptr;
  return std::make_unique<ZenityProgressWindow>(*child, std::move(pipe->write_end));
}

}  // namespace platform
