#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace update_server {

/// What the log line tells of a request: its client, method and target as they came.
struct LoggedRequest {
  std::string_view remote_ip;  // empty when the request line did not parse
  int remote_port = -1;
  std::string_view method;
  std::string_view target;
  /// The client of a trusted proxy's request, shown as "<client> via <remote address>";
  /// empty: the remote address is the client.
  std::string_view forwarded_ip{};
};

/// One line describing a request and its answer: time, scheme, client, method, target, status
/// and a note on what was answered (the body of a short answer, the size of a file).
std::string request_log_line(std::string_view scheme, const LoggedRequest& request, int status,
                             std::string_view note);
/// The same line, appended to out.
void append_request_log_line(std::string& out, std::string_view scheme,
                             const LoggedRequest& request, int status, std::string_view note);

/// The log lines a serving thread writes to standard error, many in one piece. Used by that
/// thread alone.
class LogLines {
 public:
  /// Adds the line and a line feed.
  void add(std::string_view line);
  /// Adds the line of a request and its answer (request_log_line's), and a line feed.
  void add_request(std::string_view scheme, const LoggedRequest& request, int status,
                   std::string_view note);
  /// Writes what was added since the last call, in one piece. A serving thread calls it when
  /// nothing is ready, before it waits, and once its lines fill a batch: they go out in groups,
  /// each in a single write, as soon as the thread is idle.
  void flush();
  /// What was added since the last flush.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

}  // namespace update_server
