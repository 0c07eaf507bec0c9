#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The proxies of a system whose programs do not get them through environment variables (macOS
/// programs started from the Finder), and the curl options they give one request.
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

/// CURLOPT_PROXY and CURLOPT_NOPROXY for one request.
struct ProxyOptions {
  std::string proxy;  // empty: straight to the server
  std::string no_proxy;

  bool operator==(const ProxyOptions&) const = default;
};

enum class Scheme { Http, Https };

/// The options for a request to host over scheme; none when the settings enable no proxy at
/// all, which leaves the choice to libcurl's reading of the proxy environment variables.
std::optional<ProxyOptions> proxy_options(const ProxySettings& settings, Scheme scheme,
                                          std::string_view host);

}  // namespace shared::http
