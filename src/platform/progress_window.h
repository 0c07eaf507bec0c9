#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

/// How a progress window's bar shows the share done: filling up, or pulsing where the share
/// cannot be known.
enum class ProgressBar { Filling, Pulsing };

/// A window that shows how far a download has got. Showing it never fails and never holds
/// the download up: whatever goes wrong with the window, the download goes on without it.
class ProgressWindow {
 public:
  /// Opens a window with the title where this desktop can show one; nothing otherwise.
  static std::unique_ptr<ProgressWindow> open(const std::string& title, ProgressBar bar);

  /// Closes the window.
  virtual ~ProgressWindow() = default;

  /// Shows the bar at a whole percentage from 0 to 100, or pulsing from now on (none), and
  /// the text line under the title (UTF-8, one line).
  virtual void show(std::optional<unsigned> percent, const std::string& text) = 0;

  /// Handles what the desktop has sent the window meanwhile (drawing it, moving it), where
  /// the program must do that itself. The download calls it often between its pieces.
  virtual void handle_events() = 0;

  /// Takes the window away at once, unfinished, so that an error box is not shown beside it.
  virtual void abandon() = 0;
};

/// Takes away whatever progress window is open, as abandon does, so that a message box stands
/// alone. Callable from any thread; where the window may only be touched from the main
/// thread, a call from another thread leaves it.
void take_away_progress_window();

}  // namespace platform
