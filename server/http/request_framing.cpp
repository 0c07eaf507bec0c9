#include "server/http/request_framing.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"

namespace update_server {
namespace {

constexpr std::string_view line_end = "\r\n";
// A chunk's size line with its extensions, and a trailer field, are short.
constexpr std::size_t chunk_line_bytes = 4096;

FramingRefusal refusal(int status, std::string reason) {
  return {status, std::move(reason)};
}

FramingRefusal too_large() {
  return refusal(413, "request body too large");
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// Decimal digits only; a number too large for 64 bits is taken as the largest.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() ? value : UINT64_MAX;
}

/// The size at the start of a chunk's size line, before any extension.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
  const auto digits_end = std::min(line.find_first_of("; \t"), line.size());
  const std::string_view digits = line.substr(0, digits_end);
  if (digits.empty() || digits.size() > 15 || line.find_first_of("\r\n") != std::string_view::npos)
    return std::nullopt;
  const std::string_view rest = shared::ascii::trim(line.substr(digits_end));
  if (!rest.empty() && rest.front() != ';')
    return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return size;
}

}  // namespace

Framing RequestFramer::scan(std::string_view buffered) {
  // Only what a request may take on the wire is looked at, so that bytes that came together
  // get the answer they get when they come in parts, and the connection reads no more.
  const std::string_view seen = buffered.substr(0, limits_.wire_bytes());
  Framing framing = scan_framing(seen);
  // All of it, and still no end: waiting for more cannot help.
  if (std::holds_alternative<PartialRequest>(framing) && seen.size() >= limits_.wire_bytes())
    return too_large();
  return framing;
}

Framing RequestFramer::scan_framing(std::string_view buffered) {
  if (head_size_ == 0) {
    if (auto stop = scan_head(buffered))
      return *stop;
  }
  switch (body_) {
    case Body::None:
      return FramedRequest{head_size_};
    case Body::Length:
      if (buffered.size() - head_size_ >= length_)
        return FramedRequest{head_size_ + static_cast<std::size_t>(length_)};
      return partial();
    case Body::Chunked:
      return scan_chunks(buffered);
  }
  return partial();
}

std::optional<Framing> RequestFramer::scan_head(std::string_view buffered) {
  const std::size_t limit = std::min(buffered.size(), limits_.head_bytes);
  for (std::size_t i = searched_; i < limit; ++i) {
    if (buffered[i] != '\n')
      continue;
    if (i == 0 || buffered[i - 1] != '\r')
      return refusal(400, "a line of the request head does not end in CR LF");
    if (i >= 3 && buffered.substr(i - 3, 4) == "\r\n\r\n") {
      head_size_ = i + 1;
      return read_head(buffered.substr(0, head_size_));
    }
  }
  searched_ = limit;
  if (buffered.size() > limits_.head_bytes)
    return refusal(431, "request head too large");
  return partial();
}

std::optional<Framing> RequestFramer::read_head(std::string_view head) {
  // The request line is httplib's to read; the fields after it decide where the request ends.
  std::size_t at = head.find(line_end) + line_end.size();
  bool has_length = false;
  int codings = 0;
  while (at < head.size() - line_end.size()) {
    const std::size_t end = head.find(line_end, at);
    if (auto refused = read_field(head.substr(at, end - at), has_length, codings))
      return refused;
    at = end + line_end.size();
  }
  if (codings > 0 && has_length)
    return refusal(400, "Transfer-Encoding together with Content-Length");
  if (codings > 0) {
    body_ = Body::Chunked;
    chunk_at_ = head_size_;
  } else if (has_length && length_ > limits_.body_bytes) {
    return too_large();
  } else if (has_length && length_ > 0) {
    body_ = Body::Length;
  }
  return std::nullopt;
}

std::optional<Framing> RequestFramer::read_field(std::string_view line, bool& has_length,
                                                 int& codings) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t')
    return refusal(400, "folded header line");
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || !std::ranges::all_of(name, is_token_char) ||
      line.find('\r') != std::string_view::npos) {
    return refusal(400, "malformed header line");
  }
  const std::string_view value = shared::ascii::trim(line.substr(colon + 1));
  if (shared::ascii::equal_ignoring_case(name, "Content-Length")) {
    const auto length = decimal(value);
    if (!length)
      return refusal(400, "invalid Content-Length");
    if (has_length && *length != length_)
      return refusal(400, "differing Content-Length headers");
    has_length = true;
    length_ = *length;
  } else if (shared::ascii::equal_ignoring_case(name, "Transfer-Encoding")) {
    // Only one coding is understood, and only once: any other list hides where the body ends.
    if (++codings > 1 || !shared::ascii::equal_ignoring_case(value, "chunked"))
      return refusal(400, "unsupported Transfer-Encoding");
  } else if (shared::ascii::equal_ignoring_case(name, "Expect") &&
             shared::ascii::equal_ignoring_case(value, "100-continue")) {
    expects_continue_ = true;
  }
  return std::nullopt;
}

Framing RequestFramer::scan_chunks(std::string_view buffered) {
  while (true) {
    const std::size_t end = buffered.find(line_end, chunk_at_);
    if (end == std::string_view::npos) {
      if (buffered.size() - chunk_at_ > chunk_line_bytes)
        return refusal(400, "malformed chunk");
      return partial();
    }
    // The same limit whether the line came in pieces or whole.
    if (end - chunk_at_ > chunk_line_bytes)
      return refusal(400, "malformed chunk");
    const std::string_view line = buffered.substr(chunk_at_, end - chunk_at_);
    if (in_trailer_) {
      if (line.empty())
        return FramedRequest{end + line_end.size()};
      if (line.find('\n') != std::string_view::npos)
        return refusal(400, "malformed chunk");
      chunk_at_ = end + line_end.size();
      continue;
    }
    const auto size = chunk_size(line);
    if (!size)
      return refusal(400, "malformed chunk");
    if (*size > limits_.body_bytes - content_)
      return too_large();
    const std::size_t data_end = end + line_end.size() + static_cast<std::size_t>(*size);
    if (*size == 0) {
      in_trailer_ = true;
      chunk_at_ = data_end;
      continue;
    }
    if (buffered.size() < data_end + line_end.size())
      return partial();
    if (buffered.substr(data_end, line_end.size()) != line_end)
      return refusal(400, "malformed chunk");
    content_ += *size;
    chunk_at_ = data_end + line_end.size();
  }
}

}  // namespace update_server
