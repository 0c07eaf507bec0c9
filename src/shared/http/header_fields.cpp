#include "shared/http/header_fields.h"

#include <algorithm>

#include "base/ascii.h"

namespace shared::http {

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
    lines.push_back(ascii::lowercase(name) + ": " + value);
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(request.headers, [&](const auto& header) {
      return ascii::lowercase(header.first) == name;
    });
  };
  if (!has("accept"))
    lines.emplace_back("accept: */*");
  if (!has("accept-encoding"))
    lines.emplace_back("accept-encoding: gzip");
  if (request.method == Method::Post)
    lines.push_back("content-length: " + std::to_string(request.body.size()));
  // Not "Expect: 100-continue": the body goes out with the head.
  lines.emplace_back("Expect:");
  return lines;
}

}  // namespace shared::http
