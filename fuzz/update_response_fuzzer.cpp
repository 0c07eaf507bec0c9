// Any byte string goes through the decoder; a crash, a sanitizer report, a hang or a broken
// invariant of the result ends the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/update/update_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = shared::decode_update_response(body);
  if (result)
    return 0;

  // The position lies within the body: its line exists and its column within that line.
  const auto& error = result.error();
  const auto line_feeds = static_cast<std::uint64_t>(std::ranges::count(body, '\n'));
  if (error.line < 1 || error.line > line_feeds + 1 || error.message.empty())
    std::abort();
  std::size_t line_start = 0;
  for (std::uint64_t line = 1; line < error.line; ++line)
    line_start = body.find('\n', line_start) + 1;
  const auto line_end = std::min(body.find('\n', line_start), body.size());
  if (line_start + error.column > line_end)
    std::abort();
  if (error.report().empty())
    std::abort();
  return 0;
}
