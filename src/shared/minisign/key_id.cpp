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
  // minisign prints the id as a number, without leading zeros.
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace shared::minisign
