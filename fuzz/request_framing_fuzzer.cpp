// The request framer over any bytes, at once and in two parts: a framed request never claims
// more bytes than it was given, its end is the same however its bytes came and whatever
// follows them, and a request that fills the wire limit unframed is not waited on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "server/http/request_framing.h"

namespace {

using update_server::FramedRequest;
using update_server::Framing;
using update_server::FramingLimits;
using update_server::FramingRefusal;
using update_server::PartialRequest;
using update_server::RequestFramer;

// Small, so that inputs reach them.
constexpr FramingLimits limits{.head_bytes = 512, .body_bytes = 256};

Framing at_once(std::string_view bytes) {
  RequestFramer framer(limits);
  return framer.scan(bytes);
}

bool same(const Framing& a, const Framing& b) {
  if (a.index() != b.index())
    return false;
  if (const auto* partial = std::get_if<PartialRequest>(&a)) {
    const auto& other = std::get<PartialRequest>(b);
    return partial->head_whole == other.head_whole &&
           partial->expects_continue == other.expects_continue;
  }
  if (const auto* framed = std::get_if<FramedRequest>(&a))
    return framed->size == std::get<FramedRequest>(b).size;
  const auto& refusal = std::get<FramingRefusal>(a);
  return refusal.status == std::get<FramingRefusal>(b).status &&
         refusal.reason == std::get<FramingRefusal>(b).reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto split = input.ConsumeIntegral<std::uint16_t>();
  // A connection frames what it holds of its wire limit; beyond it, one request's trailer
  // fields or chunk extensions, unbounded in number, can move where it is refused.
  const std::string bytes = input.ConsumeBytesAsString(limits.wire_bytes());

  const Framing whole = at_once(bytes);
  if (const auto* framed = std::get_if<FramedRequest>(&whole)) {
    FUZZ_CHECK(framed->size > 0 && framed->size <= bytes.size());
    FUZZ_CHECK(same(at_once(std::string_view(bytes).substr(0, framed->size)), whole));
  }
  if (std::holds_alternative<PartialRequest>(whole))
    FUZZ_CHECK(bytes.size() < limits.wire_bytes());
  if (const auto* refusal = std::get_if<FramingRefusal>(&whole))
    FUZZ_CHECK(!refusal->reason.empty() && refusal->reason.find('\n') == std::string::npos);

  // The same bytes in two parts, the framer scanning on from where it stopped.
  RequestFramer framer(limits);
  const Framing first = framer.scan(std::string_view(bytes).substr(0, split % (bytes.size() + 1)));
  if (std::holds_alternative<PartialRequest>(first))
    FUZZ_CHECK(same(framer.scan(bytes), whole));
  else
    FUZZ_CHECK(same(first, whole));

  // A framer reset for the next request frames it as a new one does.
  framer.reset();
  FUZZ_CHECK(same(framer.scan(bytes), whole));
  return 0;
}
