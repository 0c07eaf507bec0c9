#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared::http {

/// Header fields as the client sends and receives them: names in lowercase.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The final head of an answer: its status, the URL that gave it (after redirects) and its
/// fields, by lowercase name, without the spaces and tabs around names and values.
struct ResponseHead {
  int status = 0;
  std::string url;
  Headers headers;

  /// The first value of the field named name (lowercase), if there is one.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Reads the heads of one hop's answer from the lines that curl hands over: the status line,
/// the fields, the empty line, and again for each interim 1xx head before the final one.
class HeadReader {
 public:
  /// Takes one line, its line break included; true when it is the empty line that ends the
  /// final head, after which the reader takes no more.
  bool take_line(std::string_view line);

  bool done() const { return done_; }
  /// Of the head read last; 0 until a status line has come.
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  Headers take_headers() { return std::move(headers_); }

 private:
  int status_ = 0;
  Headers headers_;
  bool done_ = false;
};

}  // namespace shared::http
