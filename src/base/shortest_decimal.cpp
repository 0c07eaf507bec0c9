#include "base/shortest_decimal.h"

#include <double-conversion/double-to-string.h>

namespace shared {

std::string shortest_decimal(double value) {
  // Positional notation across the whole range of finite doubles: from the smallest subnormal,
  // about 5e-324, to the largest, about 1.8e308.
  static const double_conversion::DoubleToStringConverter positional(
      double_conversion::DoubleToStringConverter::NO_FLAGS, nullptr, nullptr, 'e', -324, 309, 0, 0);
  // The sign, "0." and 323 zeros before the smallest subnormal's digits.
  char buffer[360];
  double_conversion::StringBuilder text(buffer, sizeof buffer);
  positional.ToShortest(value, &text);
  return std::string(buffer, static_cast<std::size_t>(text.position()));
}

}  // namespace shared
