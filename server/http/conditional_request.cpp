#include "server/http/conditional_request.h"

#include "base/ascii.h"
#include "server/http/http_date.h"

namespace update_server {
namespace {

enum class Comparison { Strong, Weak };

/// Whether an entity-tag list ("*", or tags separated by commas) names the file. A list that
/// stops being one part way names nothing past that point.
bool list_matches(std::string_view list, std::string_view etag, Comparison comparison) {
  list = shared::ascii::trim(list);
  if (list == "*")
    return true;
  while (!list.empty()) {
    if (list.front() == ',' || list.front() == ' ' || list.front() == '\t') {
      list.remove_prefix(1);
      continue;
    }
    const bool weak = list.starts_with("W/");
    if (weak)
      list.remove_prefix(2);
    if (!list.starts_with('"'))
      return false;
    const auto close = list.find('"', 1);
    if (close == std::string_view::npos)
      return false;
    const std::string_view tag = list.substr(0, close + 1);
    list.remove_prefix(close + 1);
    // The file's own tag is always strong: a weak tag matches it only in a weak comparison.
    if (tag == etag && (!weak || comparison == Comparison::Weak))
      return true;
  }
  return false;
}

std::optional<std::int64_t> date_of(const std::optional<std::string>& field) {
  if (!field)
    return std::nullopt;
  return parse_http_date(shared::ascii::trim(*field));
}

// Whether the file was modified after the second given, to the nanosecond: two versions written
// within one second share their Last-Modified, and a date names only the earlier one's.
bool modified_after(const Validators& file, std::int64_t date) {
  return file.modified > date || (file.modified == date && file.modified_nanoseconds > 0);
}

bool is_get_or_head(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

Precondition evaluate_preconditions(const ConditionalFields& fields, const Validators& file) {
  if (fields.if_match) {
    if (!list_matches(*fields.if_match, file.etag, Comparison::Strong))
      return Precondition::Failed;
  } else if (const auto date = date_of(fields.if_unmodified_since)) {
    if (modified_after(file, *date))
      return Precondition::Failed;
  }
  if (fields.if_none_match) {
    if (list_matches(*fields.if_none_match, file.etag, Comparison::Weak))
      return is_get_or_head(fields.method) ? Precondition::NotModified : Precondition::Failed;
  } else if (is_get_or_head(fields.method)) {
    if (const auto date = date_of(fields.if_modified_since); date && !modified_after(file, *date))
      return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

bool range_applies(const ConditionalFields& fields, const Validators& file) {
  if (!fields.if_range)
    return true;
  const std::string_view validator = shared::ascii::trim(*fields.if_range);
  if (validator.starts_with('"'))
    return validator == file.etag;
  // A weak tag never validates a range; a date does only as the file's exact date, which a
  // file modified part way into a second has not.
  const auto date = parse_http_date(validator);
  return date && *date == file.modified && !modified_after(file, *date);
}

}  // namespace update_server
