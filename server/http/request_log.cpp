#include "server/http/request_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/quoted.h"

namespace update_server {
namespace {

std::string utc_timestamp() {
  // The text changes once a second; formatting it takes the C library's time zone lock,
  // which every serving thread would contend for on each request.
  thread_local std::time_t formatted = -1;
  thread_local char text[32] = "";
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != formatted) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    formatted = now;
  }
  return text;
}

std::string client(const LoggedRequest& request) {
  if (request.remote_ip.empty())
    return "-";
  const std::string remote =
      std::string(request.remote_ip) + ":" + std::to_string(request.remote_port);
  if (request.forwarded_ip.empty())
    return remote;
  return std::string(request.forwarded_ip) + " via " + remote;
}

// The method of a request that failed to parse can be any bytes.
std::string method(std::string_view method) {
  const bool plain =
      !method.empty() && std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
  return plain ? std::string(method) : shared::quoted(method);
}

}  // namespace

std::string request_log_line(std::string_view scheme, const LoggedRequest& request, int status,
                             std::string_view note) {
  std::string line = utc_timestamp();
  line += ' ';
  line += scheme;
  line += ' ';
  line += client(request);
  line += ' ';
  line += method(request.method);
  line += ' ';
  line += shared::quoted(request.target);
  line += ' ';
  line += std::to_string(status);
  line += ' ';
  line += note;
  return line;
}

void LogLines::add(std::string_view line) {
  pending_.append(line);
  pending_ += '\n';
}

void LogLines::flush() {
  // Not through stdio, and one system call for many lines: a write each, under the lock
  // stdio holds across it, had the serving threads queue for each other's lines. The lock
  // here keeps one thread's lines whole where a pipe takes them in parts.
  if (pending_.empty())
    return;
  static std::mutex writing;
  const std::lock_guard lock(writing);
  for (std::string_view rest = pending_; !rest.empty();) {
    const ssize_t count = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    rest.remove_prefix(static_cast<std::size_t>(count));
  }
  pending_.clear();
}

}  // namespace update_server
