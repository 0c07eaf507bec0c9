// The progress window on macOS: the progress panel, where a window server is there.
#include "platform/progress_window.h"

#import <Foundation/Foundation.h>

#include "platform/progress_panel.h"
#include "platform/window_server_macos.h"

namespace platform {

std::unique_ptr<ProgressWindow> ProgressWindow::open(const std::string& title, ProgressBar bar) {
  // AppKit windows live on the main thread, where the download runs.
  if (![NSThread isMainThread] || !has_window_server())
    return nullptr;
  become_accessory_application();
  return open_progress_panel(title, bar);
}

// Elsewhere than on the main thread the panel must not be touched; the box that follows is a
// notification alert, which stands in front of it.
void take_away_progress_window() {
  if ([NSThread isMainThread])
    close_progress_panel();
}

}  // namespace platform
