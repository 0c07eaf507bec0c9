#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace update_server {

// The platforms as the metrics name them: the three the bootstrap is built for, "other" for
// any other a check names, "none" for a body that is no check.
inline constexpr std::array<std::string_view, 5> os_names = {"linux", "macos", "windows", "other",
                                                             "none"};

inline std::size_t os_index(std::string_view os) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (os == os_names[i])
      return i;
  }
  return os.empty() ? 4 : 3;
}

inline constexpr std::array<std::string_view, 2> file_names = {"launcher", "bootstrap"};

}  // namespace update_server
