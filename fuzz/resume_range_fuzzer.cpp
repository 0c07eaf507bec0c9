// Two answers' heads, read as the client reads them, for a download and its retry, after a
// line with the number of bytes kept: a retry is taken to continue the file only with a 206
// of exactly the bytes after those kept, and only while some are missing.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "shared/http/response_head.h"
#include "shared/update/resume_range.h"

namespace {

using shared::ResumeRange;
using shared::http::HeadReader;
using shared::http::ResponseHead;

// The next line of rest, its line feed included.
std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
  rest.remove_prefix(line.size());
  return line;
}

ResponseHead head(std::string_view& rest) {
  HeadReader reader;
  while (!rest.empty() && !reader.take_line(next_line(rest))) {
  }
  return {reader.status(), "http://127.0.0.1/release", reader.take_headers()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view kept_line = next_line(rest);
  std::uint64_t kept = 0;
  std::from_chars(kept_line.data(), kept_line.data() + kept_line.size(), kept);
  const ResponseHead first = head(rest);
  const ResponseHead retry = head(rest);

  const auto range = ResumeRange::offered_by(first);
  if (!range)
    return 0;
  FUZZ_CHECK(first.status == 200 && range->url() == first.url);
  const std::string_view length = first.header("content-length").value_or("");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  FUZZ_CHECK(error == std::errc() && end == length.data() + length.size() &&
             value == range->length());
  const auto headers = range->request_headers(kept);
  FUZZ_CHECK(headers.size() == 2 && headers[0].second == "bytes=" + std::to_string(kept) + "-");
  const auto judged = range->judge(retry, kept);
  if (!judged)
    return 0;
  if (*judged == ResumeRange::Answer::StartsOver) {
    FUZZ_CHECK(retry.status == 200);
    return 0;
  }
  FUZZ_CHECK(retry.status == 206 && kept < range->length());
  return 0;
}
