#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/http/response_head.h"

namespace shared {

/// How a download that broke off goes on where it stopped. The answer that began the file
/// gives the URL it came from after redirects, its length and a validator; a retry asks for
/// the bytes after those kept, on condition that the file is still the one they came from.
class ResumeRange {
 public:
  /// What the answer to a retry means for the bytes kept.
  enum class Answer {
    Continues,   // a 206 with exactly the rest of the same file
    StartsOver,  // a 200 with the whole file: the server ignores ranges, or the file changed
  };

  /// The range that the answer to a download's plain request allows, if any: a 200 with a
  /// Content-Length and no Content-Encoding that says `Accept-Ranges: bytes` and names a strong
  /// ETag, else a Last-Modified date.
  static std::optional<ResumeRange> offered_by(const http::ResponseHead& answer);

  /// Where a retry asks.
  const std::string& url() const { return url_; }
  /// The length of the whole file.
  std::uint64_t length() const { return length_; }

  /// The headers of a retry that asks for the bytes after the first kept.
  std::vector<std::pair<std::string, std::string>> request_headers(std::uint64_t kept) const;

  /// Whether the answer to that retry continues the file or starts it over; the error
  /// describes an answer that does neither (the next try then starts from empty).
  std::expected<Answer, std::string> judge(const http::ResponseHead& answer,
                                           std::uint64_t kept) const;

 private:
  ResumeRange(std::string url, std::string validator, std::uint64_t length)
      : url_(std::move(url)), validator_(std::move(validator)), length_(length) {}

  std::string url_;
  std::string validator_;  // for if-range: the strong ETag, else the Last-Modified date
  std::uint64_t length_;
};

}  // namespace shared
