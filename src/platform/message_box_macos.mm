// The native message box on macOS: an AppKit alert panel on the main thread, and the user
// notification center's alert on any other thread, where AppKit may not be used.
#include "platform/message_box.h"

#import <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>

#include <string>

#include "platform/alert_panel.h"
#include "platform/user_notification_alert_macos.h"
#include "shared/quoted.h"

namespace platform {
namespace {

// Whether the process belongs to a login session with a window server. Without one (an SSH
// login, a daemon) AppKit cannot show a window at all and may abort the process instead.
bool has_window_server() {
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (session == nullptr) {
    return false;
  }
  CFRelease(session);
  return true;
}

}  // namespace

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
  @autoreleasepool {
    // The program is a bare executable without a bundle: as an accessory application it gets
    // no Dock icon or menu bar, yet may bring its panel in front of other applications.
    [[NSApplication sharedApplication] setActivationPolicy:NSApplicationActivationPolicyAccessory];
  }
  show_alert_panel(title_text, box_text);
}

}  // namespace platform
