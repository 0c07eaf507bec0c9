// The alert for threads other than the main thread, where AppKit may not be used:
// CoreFoundation's user notification center shows it on behalf of any thread.
#include "platform/user_notification_alert_macos.h"

#include <CoreFoundation/CoreFoundation.h>

#include <memory>

namespace platform {
namespace {

struct CfRelease {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};
using CfString = std::unique_ptr<const __CFString, CfRelease>;

CfString make_cf_string(std::string_view text) {
  return CfString(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// No time limit: the alert stays until the user presses its button.
constexpr CFTimeInterval no_timeout = 0;

}  // namespace

void show_user_notification_alert(std::string_view title, std::string_view text) {
  const CfString header = make_cf_string(title);
  const CfString message = make_cf_string(text);
  if (!header || !message) {
    return;
  }
  CFOptionFlags response = 0;
  // A failure to show it leaves nothing to do: the caller ends the process either way.
  CFUserNotificationDisplayAlert(no_timeout, kCFUserNotificationStopAlertLevel, nullptr, nullptr,
                                 nullptr, header.get(), message.get(), CFSTR("OK"), nullptr,
                                 nullptr, &response);
}

}  // namespace platform
