#pragma once

#include <string_view>

namespace shared {

/// Shows the native message box with the error icon, waits for the user to dismiss it,
/// then ends the process with exit status -1.
[[noreturn]] void fail_with_box(std::string_view title, std::string_view text);

}  // namespace shared
