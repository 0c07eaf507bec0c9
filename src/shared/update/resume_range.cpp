/*
 * Works out from HTTP headers whether a broken-off download can continue, and whether a retry's
 * answer does continue it. The first answer goes through offered_by, which yields a ResumeRange
 * only when length, range support and validator are all present. A retry then sends
 * request_headers, and judge must be given the same kept count, since it compares the answer's
 * Content-Range with that count and the stored length. The object holds no progress of its own, so
 * one instance serves several retries.
 */
#include "shared/update/resume_range.h"

#include <charconv>
#include <string_view>

#include "base/ascii.h"
#include "base/quoted.h"
#include "shared/http/http_client.h"

namespace shared {
namespace {

// The whole text must be digits: from_chars stops at the first other character, so "12 " ends
// early and gives none, as do a sign, an empty text and a value beyond 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Accept-Ranges is a list of range units; "none" says the server takes none.
bool accepts_byte_ranges(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Without a comma, substr(0, npos) takes the whole remainder, so the last unit is compared
    // too.
    if (ascii::equal_ignoring_case(ascii::trim(value.substr(0, comma)), "bytes"))
      return true;
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// A weak ETag (W/"...") does not promise the same bytes, so it cannot vouch for a range.
std::optional<std::string> strong_etag(const http::ResponseHead& answer) {
  const auto etag = answer.header("etag");
  // The size check refuses a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (!etag || etag->size() < 2 || etag->front() != '"' || etag->back() != '"')
    return std::nullopt;
  return std::string(*etag);
}

struct ContentRange {
  std::uint64_t first;
  std::uint64_t last;
  std::uint64_t length;
};

// "bytes <first>-<last>/<length>"; an unknown length ("*") or any other form is none.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos ||
      !ascii::equal_ignoring_case(value.substr(0, space), "bytes"))
    return std::nullopt;
  const std::string_view range = ascii::trim(value.substr(space + 1));
  const auto dash = range.find('-');
  const auto slash = range.find('/');
  // A slash ahead of the dash would make the length slash - dash - 1 below wrap around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  const auto first = decimal(range.substr(0, dash));
  // For "100-199/200", dash is 3 and slash is 7, so the three characters from 4 give 199.
  const auto last = decimal(range.substr(dash + 1, slash - dash - 1));
  const auto length = decimal(range.substr(slash + 1));
  if (!first || !last || !length)
    return std::nullopt;
  return ContentRange{*first, *last, *length};
}

}  // namespace

std::optional<ResumeRange> ResumeRange::offered_by(const http::ResponseHead& answer) {
  // Coded bytes are not the file's bytes, and without a length no range can be checked.
  if (answer.status != 200 || answer.header("content-encoding") ||
      answer.header("transfer-encoding"))
    return std::nullopt;
  const auto accept_ranges = answer.header("accept-ranges");
  if (!accept_ranges || !accepts_byte_ranges(*accept_ranges))
    return std::nullopt;
  const auto content_length = answer.header("content-length");
  const std::optional<std::uint64_t> length =
      content_length ? decimal(*content_length) : std::nullopt;
  if (!length)
    return std::nullopt;
  std::optional<std::string> validator = strong_etag(answer);
  // A weak ETag ends up here as well, and the date is used in its place.
  if (!validator) {
    const auto last_modified = answer.header("last-modified");
    if (!last_modified || last_modified->empty())
      return std::nullopt;
    validator = std::string(*last_modified);
  }
  return ResumeRange(answer.url, std::move(*validator), *length);
}

std::vector<std::pair<std::string, std::string>> ResumeRange::request_headers(
    std::uint64_t kept) const {
  // With 100 bytes kept this asks for "bytes=100-", offset 100 being the first byte not yet held.
  return {{"range", "bytes=" + std::to_string(kept) + "-"}, {"if-range", validator_}};
}

std::expected<ResumeRange::Answer, std::string> ResumeRange::judge(const http::ResponseHead& answer,
                                                                   std::uint64_t kept) const {
  if (answer.status == 200)
    return Answer::StartsOver;
  const std::string from = " from " + quoted(answer.url);
  if (answer.status != 206)
    return std::unexpected(http::HttpError::status(answer.status, answer.url).describe());
  if (const auto coding = answer.header("content-encoding"))
    return std::unexpected("HTTP 206 with Content-Encoding " + quoted(*coding) + from);
  const auto content_range = answer.header("content-range");
  if (!content_range)
    return std::unexpected("HTTP 206 without Content-Range" + from);
  // With 100 of 200 bytes kept, only 100-199/200 passes; 100-149/200 is refused because it stops
  // short of the end.
  const std::optional<ContentRange> range = parse_content_range(*content_range);
  // first <= last: "bytes L-(L-1)/L", for a file kept whole, holds no bytes at all.
  if (!range || range->first != kept || range->first > range->last || range->length != length_ ||
      range->last + 1 != length_) {
    return std::unexpected("Content-Range " + quoted(*content_range) + " does not continue the " +
                           std::to_string(kept) + " of " + std::to_string(length_) + " bytes kept" +
                           from);
  }
  return Answer::Continues;
}

}  // namespace shared
