// The progress panel, written against the part of AppKit that Cocoa and GNUstep share, so that
// it is compiled on Linux too. Calls that only Cocoa has belong in the *_macos files.
#include "platform/progress_panel.h"

#import <AppKit/AppKit.h>

#include <optional>

namespace platform {
namespace {

constexpr CGFloat panel_width = 440;
constexpr CGFloat panel_height = 112;
constexpr CGFloat margin = 20;
constexpr CGFloat line_height = 20;

NSString* make_string(const std::string& text) {
  NSString* string = [[[NSString alloc] initWithBytes:text.data()
                                               length:text.size()
                                             encoding:NSUTF8StringEncoding] autorelease];
  return string != nil ? string : @"";
}

NSTextField* make_label(CGFloat y, NSFont* font) {
  NSTextField* label = [[[NSTextField alloc]
      initWithFrame:NSMakeRect(margin, y, panel_width - 2 * margin, line_height)] autorelease];
  [label setEditable:NO];
  [label setSelectable:NO];
  [label setBezeled:NO];
  [label setBordered:NO];
  [label setDrawsBackground:NO];
  [label setFont:font];
  [[label cell] setLineBreakMode:NSLineBreakByTruncatingTail];
  return label;
}

// Pending events, without waiting for any: whatever the window server has sent meanwhile.
void handle_pending_events() {
  NSApplication* application = [NSApplication sharedApplication];
  for (;;) {
    NSEvent* event = [application nextEventMatchingMask:NSUIntegerMax
                                              untilDate:[NSDate distantPast]
                                                 inMode:NSDefaultRunLoopMode
                                                dequeue:YES];
    if (event == nil)
      return;
    [application sendEvent:event];
  }
}

class ProgressPanel;
// The panel that is up, for close_progress_panel.
ProgressPanel* open_panel = nullptr;

class ProgressPanel final : public ProgressWindow {
 public:
  ProgressPanel(NSWindow* window, NSProgressIndicator* bar, NSTextField* text)
      : window_([window retain]), bar_([bar retain]), text_([text retain]) {
    open_panel = this;
  }

  ~ProgressPanel() override { close(); }

  void show(std::optional<unsigned> percent, const std::string& text) override {
    if (window_ == nil)
      return;
    @autoreleasepool {
      @try {
        if (percent) {
          [bar_ setDoubleValue:*percent];
        } else if (![bar_ isIndeterminate]) {
          [bar_ setIndeterminate:YES];
          [bar_ startAnimation:nil];
        }
        [text_ setStringValue:make_string(text)];
        [window_ displayIfNeeded];
      } @catch (NSException* exception) {
        close();  // the window has become unusable; the download goes on without it
      }
    }
  }

  void handle_events() override {
    if (window_ == nil)
      return;
    @autoreleasepool {
      @try {
        handle_pending_events();
        [window_ displayIfNeeded];
      } @catch (NSException* exception) {
        close();
      }
    }
  }

  void abandon() override { close(); }

  void close() {
    if (window_ == nil)
      return;
    if (open_panel == this)
      open_panel = nullptr;
    @autoreleasepool {
      @try {
        [bar_ stopAnimation:nil];
        [window_ orderOut:nil];
        [window_ close];
        // Lets the window server take the window off the screen now, not at the next event.
        handle_pending_events();
      } @catch (NSException* exception) {
      }
    }
    [text_ release];
    [bar_ release];
    [window_ release];
    window_ = nil;
    bar_ = nil;
    text_ = nil;
  }

 private:
  NSWindow* window_;
  NSProgressIndicator* bar_;
  NSTextField* text_;
};

}  // namespace

std::unique_ptr<ProgressWindow> open_progress_panel(const std::string& title, ProgressBar bar) {
  @autoreleasepool {
    @try {
      NSApplication* application = [NSApplication sharedApplication];
      NSWindow* window =
          [[[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, panel_width, panel_height)
                                       styleMask:NSWindowStyleMaskTitled
                                         backing:NSBackingStoreBuffered
                                           defer:NO] autorelease];
      [window setReleasedWhenClosed:NO];
      [window setTitle:make_string(title)];

      NSTextField* headline = make_label(panel_height - margin - line_height,
                                         [NSFont boldSystemFontOfSize:[NSFont systemFontSize]]);
      [headline setStringValue:make_string(title)];
      NSProgressIndicator* indicator = [[[NSProgressIndicator alloc]
          initWithFrame:NSMakeRect(margin, panel_height / 2 - 10, panel_width - 2 * margin, 20)]
          autorelease];
      [indicator setMinValue:0];
      [indicator setMaxValue:100];
      [indicator setDoubleValue:0];
      [indicator setIndeterminate:bar == ProgressBar::Pulsing];
      NSTextField* text = make_label(margin - 4, [NSFont systemFontOfSize:[NSFont systemFontSize]]);

      NSView* content = [window contentView];
      [content addSubview:headline];
      [content addSubview:indicator];
      [content addSubview:text];
      if (bar == ProgressBar::Pulsing)
        [indicator startAnimation:nil];

      [window center];
      [application activateIgnoringOtherApps:YES];
      [window makeKeyAndOrderFront:nil];
      [window orderFrontRegardless];
      [window displayIfNeeded];
      handle_pending_events();
      return std::make_unique<ProgressPanel>(window, indicator, text);
    } @catch (NSException* exception) {
      // AppKit throws where it cannot reach a window server (GNUstep without an X display).
      return nullptr;
    }
  }
}

void close_progress_panel() {
  if (open_panel != nullptr)
    open_panel->close();
}

}  // namespace platform
