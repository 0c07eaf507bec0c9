#pragma once

#include <string>
#include <string_view>

namespace update_server {

/// An answer whose whole body is a short text: an update check's answer, or a refusal with
/// its reason.
struct ShortResponse {
  int status = 200;
  std::string_view content_type;  // one of the program's own, fixed texts
  std::string body;

  /// The reason as one line of plain text.
  static ShortResponse refusal(int status, const std::string& reason);
  /// What the log line says was answered: the body, quoted, without its final line feed.
  std::string note() const;
  /// The same, appended to out.
  void append_note(std::string& out) const;
};

}  // namespace update_server
