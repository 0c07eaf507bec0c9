#pragma once

#include <string_view>

namespace platform {

/// Shows a stop alert with the title, the text and one "OK" button through the user notification
/// center, and returns once it is dismissed or could not be shown. Safe on any thread; both
/// texts are UTF-8.
void show_user_notification_alert(std::string_view title, std::string_view text);

}  // namespace platform
