#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace shared::progress {

/// What the line under a download's title is made of.
struct ProgressFigures {
  std::uint64_t done = 0;
  /// The expected size; none where it is not known or has proved wrong.
  std::optional<std::uint64_t> total;
  /// None until the speed has been measured.
  std::optional<std::uint64_t> bytes_per_second;
  /// None where it cannot be estimated (no total, no speed, or a speed of 0).
  std::optional<std::uint64_t> seconds_left;
};

/// The line under a download's title, e.g. "12,3 из 20,0 МБ · 2,1 МБ/с · осталось 4 с": the
/// amount done and of how much, the speed, and the time left, each part only where it is
/// known. Amounts are in МБ of 2^20 bytes, cut (not rounded) to one decimal after a comma,
/// so that a download never shows its total before it has all of it.
std::string progress_text(const ProgressFigures& figures);

}  // namespace shared::progress
