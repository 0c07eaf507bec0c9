// Any bytes as the body of an update check, read by the server: a check it takes, written
// again as the bootstrap writes its checks, reads back the same; and the reader a serving
// thread keeps from check to check, its room holding what the inputs before left there, reads
// every body as a reader of its own does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "server/check/posted_request.h"
#include "wire/update_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static update_server::PostedRequestReader kept_reader;
  static shared::UpdateRequest kept_request;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = update_server::parse_posted_request(body);
  const auto kept = kept_reader.read(body, kept_request);
  FUZZ_CHECK(kept.has_value() == request.has_value());
  if (!request) {
    FUZZ_CHECK(kept.error() == request.error());
    FUZZ_CHECK(!request.error().empty() && request.error().find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(kept_request.bootstrap == request->bootstrap &&
             kept_request.launcher == request->launcher && kept_request.os == request->os &&
             kept_request.is_64_bit == request->is_64_bit &&
             kept_request.from_launcher == request->from_launcher);
  const auto again = update_server::parse_posted_request(shared::encode_update_request(*request));
  FUZZ_CHECK(again && again->bootstrap == request->bootstrap &&
             again->launcher == request->launcher && again->os == request->os &&
             again->is_64_bit == request->is_64_bit &&
             again->from_launcher == request->from_launcher);
  return 0;
}
