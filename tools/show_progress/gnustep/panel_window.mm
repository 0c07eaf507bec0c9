// The progress window as macOS opens it, less what only Cocoa has (the window-server check and
// the activation policy).
#include "platform/progress_panel.h"
#include "platform/progress_window.h"

namespace platform {

std::unique_ptr<ProgressWindow> ProgressWindow::open(const std::string& title, ProgressBar bar) {
  return open_progress_panel(title, bar);
}

void take_away_progress_window() {
  close_progress_panel();
}

}  // namespace platform
