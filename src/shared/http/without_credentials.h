#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shared::http {

/// The text with the user names and passwords of the URLs in it taken out, for showing it:
/// "http://user:secret@proxy:3128" becomes "http://proxy:3128". The proxies are proxy strings
/// the text may quote, which need no scheme ("user:secret@proxy:3128"); theirs go too. The
/// user part of a URL ends at its last "@", so a password may hold any of "/?#@" and "://":
/// an "@" later in a path or a query takes what comes before it too.
std::string without_credentials(std::string_view text, std::span<const std::string> proxies);

/// The values of the proxy environment variables that libcurl reads for http and https URLs.
std::vector<std::string> proxy_variables();

}  // namespace shared::http
