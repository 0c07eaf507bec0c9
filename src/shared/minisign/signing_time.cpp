/*
 * Reads the decimal timestamp at the start of a trusted comment, giving none for a missing,
 * non-digit or too large number.
 */
#include "shared/minisign/signing_time.h"

#include <limits>

namespace shared::minisign {

std::optional<std::uint64_t> signing_time(std::string_view trusted_comment) {
  constexpr std::string_view prefix = "timestamp:";
  if (!trusted_comment.starts_with(prefix))
    return std::nullopt;
  std::string_view digits = trusted_comment.substr(prefix.size());
  digits = digits.substr(0, digits.find('\t'));
  if (digits.empty())
    return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9')
      return std::nullopt;
    const auto value = static_cast<std::uint64_t>(digit - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently: after
    // 1844674407370955161 a final 5 still fits, a 6 doesn't.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - value) / 10)
      return std::nullopt;
    seconds = seconds * 10 + value;
  }
  return seconds;
}

}  // namespace shared::minisign
