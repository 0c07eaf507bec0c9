#pragma once

#include <cstdint>
#include <string>

namespace shared {

/// The moment as a person reads it in a log: UTC in ISO 8601, "2026-12-20T12:40:29Z". A
/// moment beyond the calendar's reach is shown as its number of seconds since 1970.
std::string utc_time_text(std::uint64_t seconds_since_1970);

}  // namespace shared
