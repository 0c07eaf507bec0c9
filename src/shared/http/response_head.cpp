#include "shared/http/response_head.h"

#include "base/ascii.h"
#include "shared/http/header_fields.h"

namespace shared::http {
namespace {

// Without the spaces and tabs around it, and carriage returns stray among them.
std::string_view trimmed(std::string_view text) {
  return ascii::trim(text, " \t\r");
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  if (const std::string* value = find_header(headers, name))
    return *value;
  return std::nullopt;
}

bool HeadReader::take_line(std::string_view line) {
  if (done_)
    return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    const std::string_view code =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
    status_ = 0;
    for (const char c : code)
      status_ = c >= '0' && c <= '9' ? status_ * 10 + (c - '0') : status_;
    headers_.clear();
    return false;
  }
  if (!line.empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers_.emplace_back(ascii::lowercase(trimmed(line.substr(0, colon))),
                            std::string(trimmed(line.substr(colon + 1))));
    }
    return false;
  }
  // The blank line that ends a head. An interim 1xx head is followed by the real one.
  if (status_ >= 100 && status_ < 200)
    return false;
  done_ = true;
  return true;
}

}  // namespace shared::http
