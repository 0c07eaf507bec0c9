#pragma once

#include <string>
#include <string_view>

namespace shared {

/// The text on one line, to be read back unambiguously: a line feed as "\n", a backslash as
/// "\\", every other control byte as "\x" and two uppercase hexadecimal digits.
std::string one_line(std::string_view text);

}  // namespace shared
