#pragma once

#include <string>
#include <vector>

namespace shared::http {

/// The system's proxy settings, as macOS reports them. A proxy auto-configuration file and
/// automatic discovery are not among them: alone, they leave the connection direct.
struct ProxySettings {
  struct Proxy {
    bool enabled = false;
    std::string host;
    int port = 0;  // 0: not given
  };
  Proxy http = {};   // for http URLs
  Proxy https = {};  // for https URLs, through a CONNECT tunnel
  Proxy socks = {};  // for both, where the one of the URL's scheme is not enabled
  std::vector<std::string> exceptions = {};  // hosts and domains reached directly
  bool exclude_simple_hostnames = false;     // names without a dot reached directly
};

}  // namespace shared::http
