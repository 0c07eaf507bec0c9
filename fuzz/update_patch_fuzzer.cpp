// Any JSON value as the answer's patch member: the full release stays the answer whatever it
// holds, a patch that is taken names two SHA-1s and a URL, and it re-encodes to the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "server/check/response_json.h"
#include "wire/update_response.h"

namespace {

bool is_sha1_text(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string member(reinterpret_cast<const char*>(data), size);
  const std::string body = R"({"url":"https://h/l","len":7,"patch":)" + member + "}";
  const auto result = shared::decode_update_response(body);
  if (!result)
    return 0;  // the member is no JSON value, or not one whole
  FUZZ_CHECK(result->url == "https://h/l" && result->len == 7);
  if (!result->patch) {
    FUZZ_CHECK(!result->unusable_patch.empty());
    return 0;
  }
  const shared::UpdatePatch& patch = *result->patch;
  FUZZ_CHECK(result->unusable_patch.empty());
  FUZZ_CHECK(!patch.url.empty() && is_sha1_text(patch.from) && is_sha1_text(patch.sha1));
  std::string written;
  update_server::write_update_response(written, *result);
  const auto again = shared::decode_update_response(written);
  FUZZ_CHECK(again && again->patch == result->patch);
  return 0;
}
