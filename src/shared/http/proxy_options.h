#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/proxy_settings.h"

/// The proxies of a system whose programs do not get them through environment variables (macOS
/// programs started from the Finder), and the curl options they give one request.
namespace shared::http {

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
