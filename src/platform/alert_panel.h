#pragma once

#include <string_view>

namespace platform {

/// Shows a modal AppKit alert panel in the critical style: the title as its headline, the text
/// as its informative text, one "OK" button, above ordinary windows. Returns once the button is
/// pressed, or at once when AppKit cannot show the panel. Main thread only; both texts are UTF-8.
void show_alert_panel(std::string_view title, std::string_view text);

}  // namespace platform
