#include "base/utc_time.h"

#include <ctime>
#include <limits>

namespace shared {

std::string utc_time_text(std::uint64_t seconds_since_1970) {
  const std::string seconds_text = std::to_string(seconds_since_1970) + " s after 1970";
  if (seconds_since_1970 > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()))
    return seconds_text;
  const auto moment = static_cast<std::time_t>(seconds_since_1970);
  std::tm parts{};
  if (::gmtime_r(&moment, &parts) == nullptr)
    return seconds_text;
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return seconds_text;
  return text;
}

}  // namespace shared
