/*
 * Composes the progress line from whichever figures are present, adding each optional part with
 * its own separator.
 */
#include "shared/progress/progress_text.h"

namespace shared::progress {
namespace {

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

// Integer arithmetic throughout: no floating-point formatting reaches every platform alike.
std::string mebibytes(std::uint64_t bytes) {
  // Taking the remainder first keeps the product small. The division cuts, so 1048575 bytes give
  // "0,9" and not "1,0".
  const std::uint64_t tenths = (bytes % mebibyte) * 10 / mebibyte;
  return std::to_string(bytes / mebibyte) + "," + std::to_string(tenths);
}

// Minutes are the largest unit: 59 gives "59 с", 125 gives "2 мин 5 с", 3600 gives "60 мин 0 с".
std::string duration(std::uint64_t seconds) {
  if (seconds < 60)
    return std::to_string(seconds) + " с";
  return std::to_string(seconds / 60) + " мин " + std::to_string(seconds % 60) + " с";
}

}  // namespace

std::string progress_text(const ProgressFigures& figures) {
  std::string text = mebibytes(figures.done);
  if (figures.total)
    text += " из " + mebibytes(*figures.total);
  text += " МБ";
  if (figures.bytes_per_second)
    text += " · " + mebibytes(*figures.bytes_per_second) + " МБ/с";
  if (figures.seconds_left)
    text += " · осталось " + duration(*figures.seconds_left);
  return text;
}

}  // namespace shared::progress
