// Any bytes as the body of an update check, read by the server: a check it takes, written
// again as the bootstrap writes its checks, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "server/check/posted_request.h"
#include "wire/update_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = update_server::parse_posted_request(body);
  if (!request) {
    FUZZ_CHECK(!request.error().empty() && request.error().find('\n') == std::string::npos);
    return 0;
  }
  const auto again = update_server::parse_posted_request(shared::encode_update_request(*request));
  FUZZ_CHECK(again && again->bootstrap == request->bootstrap &&
             again->launcher == request->launcher && again->os == request->os &&
             again->is_64_bit == request->is_64_bit &&
             again->from_launcher == request->from_launcher);
  return 0;
}
