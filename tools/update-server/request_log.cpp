#include "request_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "shared/quoted.h"

namespace update_server {
namespace {

std::string utc_timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string client(const httplib::Request& request) {
  // A request line that does not parse leaves the client address unset.
  if (request.remote_addr.empty())
    return "-";
  return request.remote_addr + ":" + std::to_string(request.remote_port);
}

// The method of a request that failed to parse can be any bytes.
std::string method(const httplib::Request& request) {
  const bool plain = !request.method.empty() && std::ranges::all_of(request.method, [](char c) {
    return c >= 'A' && c <= 'Z';
  });
  return plain ? request.method : shared::quoted(request.method);
}

}  // namespace

std::string request_log_line(std::string_view scheme, const httplib::Request& request,
                             const httplib::Response& response, std::string_view note) {
  return utc_timestamp() + " " + std::string(scheme) + " " + client(request) + " " +
         method(request) + " " + shared::quoted(request.target) + " " +
         std::to_string(response.status) + " " + std::string(note);
}

void write_log_line(std::string_view line) {
  // One stdio call per line: the stream's lock keeps lines of concurrent requests apart.
  const std::string whole = std::string(line) + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace update_server
