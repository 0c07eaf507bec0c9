#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "shared/http/curl_handles.h"
#include "shared/http/http_client.h"

namespace shared::http {

/// A URL the client can use: absolute, http or https, with a host. It is parsed here, before
/// curl sees it, so that curl never guesses a scheme for it.
struct Target {
  UrlHandle handle;
  std::string url;   // the form handed to curl and named in errors
  std::string host;  // the host header: host, and the port unless it is the scheme's default
};

/// The request URL text as a target, without the credentials it may carry.
[[nodiscard]] HttpResult<Target> parse_target(const std::string& text);
/// A Location resolved against the URL that answered with it; one that would leave https for
/// http is refused.
[[nodiscard]] HttpResult<Target> resolve_target(const Target& base, const std::string& location);

/// One part of a parsed URL, or none where it has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags);

}  // namespace shared::http
