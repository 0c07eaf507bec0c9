/*
 * Builds the header lines of a request and looks up fields in a response. Lookups depend on
 * lowercase names, while values are passed on as they are.
 */
#include "shared/http/header_fields.h"

#include <algorithm>

namespace shared::http {

std::string lowercase(std::string_view text) {
  std::string result(text);
  // Only ASCII letters change, whatever the locale; other bytes, UTF-8 included, pass through.
  std::ranges::transform(result, result.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return result;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Without this, text of blanks alone would reach substr with npos as its start, which throws.
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // An exact comparison: a name passed with capitals finds nothing.
    if (key == name)
      return &value;
  }
  return nullptr;
}

std::vector<std::string> request_header_lines(const Request& request, const std::string& host) {
  // "Host:" without a value drops curl's own capitalised Host, so that ours goes out as is.
  std::vector<std::string> lines{"Host:", "host: " + host};
  for (const auto& [name, value] : request.headers)
    lines.push_back(lowercase(name) + ": " + value);
  // The caller's names may have any case, so "Accept" also keeps the default accept line out.
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(request.headers,
                               [&](const auto& header) { return lowercase(header.first) == name; });
  };
  if (!has("accept"))
    lines.emplace_back("accept: */*");
  if (!has("accept-encoding"))
    lines.emplace_back("accept-encoding: gzip");
  // Counts the body as it is now; an empty POST gets "content-length: 0", and a body put in later
  // must have the same length.
  if (request.method == Method::Post)
    lines.push_back("content-length: " + std::to_string(request.body.size()));
  // Not "Expect: 100-continue": the body goes out with the head.
  lines.emplace_back("Expect:");
  return lines;
}

}  // namespace shared::http
