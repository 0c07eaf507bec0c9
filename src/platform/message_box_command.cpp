// The message box on desktops without a native alert API of our own: a dialog program
// (zenity, else kdialog) when a display is there, else standard error.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/system.h"
#include "platform/message_box.h"

namespace platform {
namespace {

bool has_display() {
  return shared::sys::environment("DISPLAY") || shared::sys::environment("WAYLAND_DISPLAY");
}

// zenity ends with 1 both when the player closes its box and when it cannot open the display
// at all. Told to end with 0 for a close as for "OK", it ends otherwise only when it could not
// show the box.
const std::vector<std::string> zenity_settings = {"ZENITY_OK=0", "ZENITY_ESC=0"};

// Whether the dialog program showed the box and the player dismissed it: it ended by itself
// with status 0. One that could not be started, or ended any other way, showed nothing that
// the player saw to the end.
bool dismissed(shared::IoResult<pid_t> child) {
  if (!child)
    return false;
  const shared::IoResult<int> status = shared::sys::wait_for(*child);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

void show_message_box(std::string_view title, std::string_view text, IconType) {
  const std::string title_text(title);
  const std::string body_text(text);
  if (has_display()) {
    // --no-markup keeps line feeds, backslashes and angle brackets as they are.
    if (dismissed(shared::sys::spawn_from_path_setting(
            "zenity", {"--error", "--no-markup", "--title=" + title_text, "--text=" + body_text},
            zenity_settings))) {
      return;
    }
    // kdialog ends with 0 however its error box is closed.
    if (dismissed(shared::sys::spawn_from_path("kdialog",
                                               {"--title", title_text, "--error", body_text}))) {
      return;
    }
  }
  std::fprintf(stderr, "%s: %s\n", title_text.c_str(), body_text.c_str());
  std::fflush(stderr);
}

}  // namespace platform
