#include "base/ascii.h"

namespace shared::ascii {

// Works on a copy, byte by byte, so the length never changes.
std::string lowercase(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), lower);
  return result;
}

}  // namespace shared::ascii
