#pragma once

#include <memory>
#include <string>

namespace platform {

/// A window that shows how far a download has got. Showing it never fails and never holds
/// the download up: whatever goes wrong with the window, the download goes on without it.
class ProgressWindow {
 public:
  /// Opens a window with the title where this desktop can show one; nothing otherwise.
  static std::unique_ptr<ProgressWindow> open(const std::string& title);

  /// Closes the window.
  virtual ~ProgressWindow() = default;

  /// Shows a whole percentage, from 0 to 100.
  virtual void show_percent(unsigned percent) = 0;

  /// Takes the window away at once, unfinished, so that an error box is not shown beside it.
  virtual void abandon() = 0;
};

}  // namespace platform
