/*
 * Picks the build's platform by preprocessor and turns an Os into text.
 */
#include "base/os.h"

namespace shared::os {

std::pair<Os, bool> determine() {
#if defined(_WIN32)
  constexpr Os os = Os::Windows;
#elif defined(__APPLE__)
  constexpr Os os = Os::Macos;
#else
  // Any target that is neither Windows nor Apple counts as Linux.
  constexpr Os os = Os::Linux;
#endif
  return {os, sizeof(void*) == 8};
}

std::string get_name(Os os) {
  switch (os) {
    case Os::Windows:
      return "windows";
    case Os::Linux:
      return "linux";
    case Os::Macos:
      return "macos";
  }
  // Reached only by a value outside the enumerators.
  return "linux";
}

std::string_view get_executable_suffix(Os os) {
  return os == Os::Windows ? ".exe" : "";
}

}  // namespace shared::os
