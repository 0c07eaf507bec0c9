#include "server/http/request_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/quoted.h"

namespace update_server {
namespace {

std::string_view utc_timestamp() {
  // The text changes once a second; formatting it takes the C library's time zone lock,
  // which every serving thread would contend for on each request.
  thread_local std::time_t formatted = -1;
  thread_local char text[32] = "";
  thread_local std::size_t length = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != formatted) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    formatted = now;
  }
  return {text, length};
}

void append_client(std::string& out, const LoggedRequest& request) {
  if (request.remote_ip.empty()) {
    out += '-';
    return;
  }
  if (!request.forwarded_ip.empty()) {
    out += request.forwarded_ip;
    out += " via ";
  }
  out += request.remote_ip;
  out += ':';
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, request.remote_port).ptr);
}

// The method of a request that failed to parse can be any bytes.
void append_method(std::string& out, std::string_view method) {
  const bool plain =
      !method.empty() && std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
  if (plain)
    out += method;
  else
    shared::append_quoted(out, method);
}

}  // namespace

void append_request_log_line(std::string& out, std::string_view scheme,
                             const LoggedRequest& request, int status, std::string_view note) {
  out += utc_timestamp();
  out += ' ';
  out += scheme;
  out += ' ';
  append_client(out, request);
  out += ' ';
  append_method(out, request.method);
  out += ' ';
  shared::append_quoted(out, request.target);
  out += ' ';
  char digits[12];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out += ' ';
  out += note;
}

std::string request_log_line(std::string_view scheme, const LoggedRequest& request, int status,
                             std::string_view note) {
  std::string line;
  append_request_log_line(line, scheme, request, status, note);
  return line;
}

void LogLines::add_request(std::string_view scheme, const LoggedRequest& request, int status,
                           std::string_view note) {
  append_request_log_line(pending_, scheme, request, status, note);
  pending_ += '\n';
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
