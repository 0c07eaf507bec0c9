// A file request's conditional fields, any text in each, against a file: a date that is read
// reads back from the server's own form of it, and a list that names the file first, or a
// range condition of its tag or its date, holds whatever else the request says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "server/http/conditional_request.h"
#include "server/http/http_date.h"

namespace {

using namespace update_server;

// Up to the end of 9999, the last year an HTTP date can name.
constexpr std::int64_t last_second = 253402300799;

std::optional<std::string> field(FuzzedDataProvider& input) {
  if (!input.ConsumeBool())
    return std::nullopt;
  return input.ConsumeRandomLengthString(128);
}

void check_date(const std::optional<std::string>& text) {
  if (!text)
    return;
  const auto seconds = parse_http_date(*text);
  if (seconds && *seconds >= 0 && *seconds <= last_second)
    FUZZ_CHECK(parse_http_date(http_date({*seconds, 0})) == seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The server's tags are a SHA-1 in quotes: no quote inside.
  std::string tag = input.ConsumeRandomLengthString(48);
  std::erase(tag, '"');
  const std::string etag = "\"" + tag + "\"";
  const Validators file{etag, input.ConsumeIntegralInRange<std::int64_t>(0, last_second)};
  ConditionalFields fields{.method = input.ConsumeBool() ? "GET" : "POST"};
  fields.if_match = field(input);
  fields.if_none_match = field(input);
  fields.if_modified_since = field(input);
  fields.if_unmodified_since = field(input);
  fields.if_range = field(input);
  for (const auto& date : {fields.if_modified_since, fields.if_unmodified_since, fields.if_range})
    check_date(date);

  const Precondition as_sent = evaluate_preconditions(fields, file);
  // A tag list that names the file first matches it, whatever follows.
  ConditionalFields naming = fields;
  naming.if_none_match = etag + ", " + fields.if_none_match.value_or("");
  const Precondition named = evaluate_preconditions(naming, file);
  ConditionalFields unconditional = fields;
  unconditional.if_none_match.reset();
  unconditional.if_modified_since.reset();
  const Precondition before = evaluate_preconditions(unconditional, file);
  FUZZ_CHECK(before != Precondition::NotModified);
  if (before == Precondition::Failed) {
    FUZZ_CHECK(as_sent == Precondition::Failed && named == Precondition::Failed);
  } else {
    FUZZ_CHECK(named ==
               (fields.method == "GET" ? Precondition::NotModified : Precondition::Failed));
  }

  ConditionalFields range = fields;
  for (const std::string& validator : {etag, " " + etag + "\t", http_date({file.modified, 0})}) {
    range.if_range = validator;
    FUZZ_CHECK(range_applies(range, file));
  }
  range.if_range = "W/" + etag;
  FUZZ_CHECK(!range_applies(range, file));
  return 0;
}
