#include "shared/minisign/key_id.h"

#include <cstdint>

namespace shared::minisign {

std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    const auto byte = std::to_integer<std::uint8_t>(*it);
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

}  // namespace shared::minisign
