// The alert panel, written against the part of AppKit that Cocoa and GNUstep share, so that it
// is compiled on Linux too. Calls that only Cocoa has belong in the *_macos files.
#include "platform/alert_panel.h"

#import <AppKit/AppKit.h>

namespace platform {
namespace {

// Above ordinary and floating windows, so the panel is not lost behind the player's windows.
constexpr NSInteger alert_window_level = 10;

NSString* make_string(std::string_view text) {
  return [[[NSString alloc] initWithBytes:text.data()
                                   length:text.size()
                                 encoding:NSUTF8StringEncoding] autorelease];
}

}  // namespace

void show_alert_panel(std::string_view title, std::string_view text) {
  @autoreleasepool {
    @try {
      NSApplication* application = [NSApplication sharedApplication];
      NSAlert* alert = [[[NSAlert alloc] init] autorelease];
      [alert setAlertStyle:NSAlertStyleCritical];
      [alert setMessageText:make_string(title)];
      [alert setInformativeText:make_string(text)];
      [alert addButtonWithTitle:@"OK"];
      // Cocoa builds the panel lazily; laying it out now gives a window whose level sticks.
      // GNUstep has no such step and builds its panel only when it runs it.
      if ([alert respondsToSelector:@selector(layout)]) {
        [alert performSelector:@selector(layout)];
      }
      [[alert window] setLevel:alert_window_level];
      [application activateIgnoringOtherApps:YES];
      [alert runModal];
    } @catch (NSException* exception) {
      // AppKit throws where it cannot reach a window server (GNUstep without an X display);
      // the caller ends the process all the same.
    }
  }
}

}  // namespace platform
