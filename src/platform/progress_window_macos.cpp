// macOS shows no progress window: the download's one line on standard output is all.
#include "platform/progress_window.h"

namespace platform {

std::unique_ptr<ProgressWindow> ProgressWindow::open(const std::string&) {
  return nullptr;
}

}  // namespace platform
