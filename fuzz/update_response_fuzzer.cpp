// Any byte string goes through the decoder: a rejection points inside the body, and an
// answer that is taken, written again as the update server writes answers, decodes to the
// same answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/check/response_json.h"
#include "wire/update_response.h"

namespace {

void check_error(std::string_view body, const shared::DecodeError& error) {
  // The position lies within the body: its line exists and its column within that line.
  const auto line_feeds = static_cast<std::uint64_t>(std::ranges::count(body, '\n'));
  FUZZ_CHECK(error.line >= 1 && error.line <= line_feeds + 1 && !error.message.empty());
  std::size_t line_start = 0;
  for (std::uint64_t line = 1; line < error.line; ++line)
    line_start = body.find('\n', line_start) + 1;
  const auto line_end = std::min(body.find('\n', line_start), body.size());
  FUZZ_CHECK(line_start + error.column <= line_end);
  FUZZ_CHECK(!error.report().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = shared::decode_update_response(body);
  if (!result) {
    check_error(body, result.error());
    return 0;
  }
  FUZZ_CHECK(!result->patch || result->unusable_patch.empty());
  std::string written;
  update_server::write_update_response(written, *result);
  const auto again = shared::decode_update_response(written);
  FUZZ_CHECK(again && again->url == result->url && again->len == result->len &&
             again->patch == result->patch && again->unusable_patch.empty());
  return 0;
}
