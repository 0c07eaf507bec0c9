#include "platform/window_server_macos.h"

#import <AppKit/AppKit.h>
#include <CoreGraphics/CoreGraphics.h>

namespace platform {

bool has_window_server() {
  CFDictionaryRef session = CGSessionCopyCurrentDictionary();
  if (session == nullptr) {
    return false;
  }
  CFRelease(session);
  return true;
}

void become_accessory_application() {
  @autoreleasepool {
    [[NSApplication sharedApplication] setActivationPolicy:NSApplicationActivationPolicyAccessory];
  }
}

}  // namespace platform
