#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace update_server {

/// What a file answer is checked against: its entity tag (quoted, strong) and the time of its
/// modification, the second (Last-Modified) and the nanoseconds into it.
struct Validators {
  std::string_view etag;
  std::int64_t modified = 0;
  std::int64_t modified_nanoseconds = 0;
};

/// The conditional fields of a GET or HEAD request, as they came. A list field that came
/// more than once holds its values joined by commas, as one list; a date field that came
/// more than once is left out, as it is then no date.
struct ConditionalFields {
  std::string_view method;
  std::optional<std::string> if_match = std::nullopt;
  std::optional<std::string> if_none_match = std::nullopt;
  std::optional<std::string> if_modified_since = std::nullopt;
  std::optional<std::string> if_unmodified_since = std::nullopt;
  std::optional<std::string> if_range = std::nullopt;
};

/// What the preconditions of a request come to, in the order HTTP evaluates them: If-Match,
/// else If-Unmodified-Since; then If-None-Match, else If-Modified-Since.
enum class Precondition {
  Proceed,      // answer as without them
  NotModified,  // 304: the client's copy is this one
  Failed,       // 412
};

Precondition evaluate_preconditions(const ConditionalFields& fields, const Validators& file);

/// Whether the request's Range is to be applied: without If-Range always; with it only when
/// it names this version of the file, by its strong entity tag or its exact modification date.
bool range_applies(const ConditionalFields& fields, const Validators& file);

}  // namespace update_server
