#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace shared::os {

/// The operating-system family a build is made for.
enum class Os { Windows, Linux, Macos };

/// The platform of this build and whether it targets a 64-bit processor; fixed at build time.
std::pair<Os, bool> determine();
/// "windows", "linux" or "macos".
std::string get_name(Os os);
/// ".exe" for Windows, empty otherwise.
std::string_view get_executable_suffix(Os os);

}  // namespace shared::os
