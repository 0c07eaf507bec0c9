#pragma once

#include <chrono>
#include <string>

namespace shared {

struct TimeLimits {
  std::chrono::milliseconds connect;
  /// Each wait: for the response head, then for the body (the check reads it whole within
  /// one, the download waits at most one for each next piece).
  std::chrono::milliseconds request;
};

/// Where and how patiently the update procedure talks to the update server.
struct UpdateSettings {
  std::string primary_endpoint;   // https base URL by host name, no trailing slash
  std::string fallback_endpoint;  // http base URL by IPv4 address, ending in "/"
  TimeLimits check;
  TimeLimits download;
  unsigned tries;
  std::string ca_file;  // replaces the system trust store when not empty

  /// The build's endpoints and CA file with the fixed limits: 5 s and 5 s for the check,
  /// 15 s and 15 s for the download, 5 tries.
  static UpdateSettings built_in();
};

}  // namespace shared
