#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace shared {

/// Installs the process-wide fatal-error hook: every later fatal failure, on any thread,
/// becomes a message box naming the thread, the message and the failure point, then exit -1.
void setup_panic_box();

/// "Поток '<thread>' завершился с ошибкой '<message>': <file>:<line>:<column>".
std::string panic_box_text(std::optional<std::string_view> thread, std::string_view message,
                           const std::source_location& where);

}  // namespace shared
