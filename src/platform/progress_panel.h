#pragma once

#include <memory>
#include <string>

#include "platform/progress_window.h"

namespace platform {

/// Opens a small AppKit window of our own: the title as its headline, the bar, the text line
/// under it, in front of other windows. None where AppKit cannot show a window. The window
/// is drawn as it changes and handles its events only when its owner asks (handle_events):
/// the program keeps the main thread and runs no event loop. Main thread only.
std::unique_ptr<ProgressWindow> open_progress_panel(const std::string& title, ProgressBar bar);

/// Closes the panel that is open, if there is one. Main thread only.
void close_progress_panel();

}  // namespace platform
