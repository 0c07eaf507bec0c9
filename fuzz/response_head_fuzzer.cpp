// Any bytes as the lines of an answer's head, as curl hands them over: the head read holds
// trimmed lowercase names and values without line breaks, and written out again it reads back
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "fuzz_check.h"
#include "shared/http/response_head.h"

namespace {

using shared::http::HeadReader;

// Feeds the lines of text to the reader until it has a final head; the bytes left.
std::string_view read(HeadReader& reader, std::string_view text) {
  while (!text.empty() && !reader.done()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end == std::string_view::npos ? end : end + 1);
    text.remove_prefix(line.size());
    reader.take_line(line);
  }
  return text;
}

bool trimmed(std::string_view text) {
  return shared::ascii::trim(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HeadReader reader;
  read(reader, std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(reader.status() >= 0 && reader.status() <= 999);
  if (!reader.done())
    return 0;
  FUZZ_CHECK(reader.status() < 100 || reader.status() >= 200);
  FUZZ_CHECK(!reader.take_line("late: field\r\n") && reader.headers().size() <= size);

  char status_line[32];
  std::snprintf(status_line, sizeof status_line, "HTTP/1.1 %03d Again\r\n", reader.status());
  std::string again = status_line;
  for (const auto& [name, value] : reader.headers()) {
    FUZZ_CHECK(name == shared::ascii::lowercase(name) && trimmed(name) && trimmed(value));
    FUZZ_CHECK(name.find(':') == std::string::npos);
    FUZZ_CHECK(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    again += name + ": " + value + "\r\n";
  }
  again += "\r\n";
  HeadReader reread;
  FUZZ_CHECK(read(reread, again).empty() && reread.done());
  FUZZ_CHECK(reread.status() == reader.status() && reread.headers() == reader.headers());
  return 0;
}
