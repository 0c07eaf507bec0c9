// The message box on desktops without a native alert API of our own: a dialog program
// (zenity, else kdialog) when a display is there, else standard error.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "shared/system.h"

namespace platform {
namespace {

bool has_display() {
  return shared::sys::environment("DISPLAY") || shared::sys::environment("WAYLAND_DISPLAY");
}

// Runs a dialog program until the user closes it. False when it could not be started.
bool run_dialog(const std::string& program, const std::vector<std::string>& args) {
  auto child = shared::sys::spawn_from_path(program, args);
  if (!child)
    return false;
  // Whatever the dialog's own status, its exit is the dismissal.
  (void)shared::sys::wait_for(*child);
  return true;
}

}  // namespace

void show_message_box(std::string_view title, std::string_view text, IconType) {
  const std::string title_text(title);
  const std::string body_text(text);
  if (has_display()) {
    // --no-markup keeps line feeds, backslashes and angle brackets as they are.
    if (run_dialog("zenity",
                   {"--error", "--no-markup", "--title=" + title_text, "--text=" + body_text})) {
      return;
    }
    if (run_dialog("kdialog", {"--title", title_text, "--error", body_text}))
      return;
  }
  std::fprintf(stderr, "%s: %s\n", title_text.c_str(), body_text.c_str());
  std::fflush(stderr);
}

}  // namespace platform
