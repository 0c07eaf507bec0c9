// A file request's conditional fields and the HTTP dates in them, as a client may send any
// bytes: the conditions come to one outcome, a 304 only for GET and HEAD, and a date that
// parses is one that the server's own form gives back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "conditional_request.h"
#include "fuzz_check.h"
#include "http_date.h"

using update_server::ConditionalFields;
using update_server::Precondition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto field = [&input]() -> std::optional<std::string> {
    if (!input.ConsumeBool())
      return std::nullopt;
    return input.ConsumeRandomLengthString(200);
  };
  ConditionalFields fields;
  const std::string method = input.ConsumeBool() ? "GET" : input.ConsumeBool() ? "HEAD" : "POST";
  fields.method = method;
  fields.if_match = field();
  fields.if_none_match = field();
  fields.if_modified_since = field();
  fields.if_unmodified_since = field();
  fields.if_range = field();
  const std::string etag = "\"" + input.ConsumeBytesAsString(40) + "\"";
  const update_server::Validators file{
      etag, input.ConsumeIntegralInRange<std::int64_t>(-100000000000, 100000000000)};

  const Precondition outcome = evaluate_preconditions(fields, file);
  FUZZ_CHECK(outcome != Precondition::NotModified || method != "POST");
  FUZZ_CHECK(evaluate_preconditions(fields, file) == outcome);
  ConditionalFields none;
  none.method = method;
  FUZZ_CHECK(evaluate_preconditions(none, file) == Precondition::Proceed);
  FUZZ_CHECK(range_applies(none, file));
  (void)range_applies(fields, file);

  const std::string text = input.ConsumeRemainingBytesAsString();
  if (const auto seconds = update_server::parse_http_date(text)) {
    // Any of the three forms gives a time that the server writes and reads back alike.
    const std::string written = update_server::http_date({*seconds, 0});
    FUZZ_CHECK(update_server::parse_http_date(written) == seconds);
  }
  return 0;
}
