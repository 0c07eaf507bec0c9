/*
 * Checks the length first, then each character; uppercase A to F is refused.
 */
#include "base/sha1_text.h"

#include <algorithm>

namespace shared {

bool is_sha1_text(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace shared
