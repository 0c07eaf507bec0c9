#pragma once

#include <string_view>

namespace platform {

enum class IconType { Error };

/// Shows the platform's native modal message box and returns once the user has dismissed it.
void show_message_box(std::string_view title, std::string_view text, IconType icon);

}  // namespace platform
