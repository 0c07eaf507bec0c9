// The native message box on macOS: an AppKit alert panel on the main thread, and the user
// notification center's alert on any other thread, where AppKit may not be used.
#include "platform/message_box.h"

#import <Foundation/Foundation.h>

#include <string>

#include "base/quoted.h"
#include "platform/alert_panel.h"
#include "platform/user_notification_alert_macos.h"
#include "platform/window_server_macos.h"

namespace platform {

// The error icon type is the only one, so every box uses the critical alert style.
void show_message_box(std::string_view title, std::string_view text, IconType /*icon*/) {
  if (!has_window_server()) {
    return;  // Nothing can be shown; the caller ends the process all the same.
  }
  // Both alerts refuse a text that is not UTF-8 whole; show such bytes as U+FFFD instead.
  const std::string title_text = shared::lossy_utf8(title);
  const std::string box_text = shared::lossy_utf8(text);
  if (![NSThread isMainThread]) {
    show_user_notification_alert(title_text, box_text);
    return;
  }
  become_accessory_application();
  show_alert_panel(title_text, box_text);
}

}  // namespace platform
