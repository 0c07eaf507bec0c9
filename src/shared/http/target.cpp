#include "shared/http/target.h"

#include <utility>

#include "shared/http/libcurl_version.h"

namespace shared::http {

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, part, &text, flags);
  // libcurl may hand back a text with a failure too (a host it cannot convert to punycode).
  std::optional<std::string> result;
  if (code == CURLUE_OK && text != nullptr)
    result.emplace(text);
  curl_free(text);
  return result;
}

namespace {

// curl's own words for a URL it would not take. Its URL parser's finer texts are left out:
// older libcurls, like the one macOS 11 comes with, lack curl_url_strerror.
HttpError url_error(CURLcode code, const std::string& url) {
  return HttpError::transport(curl_easy_strerror(code), url);
}

// The host in the form that curl connects to: an international name as punycode. libcurls
// before 7.88, like macOS 11's (which has no international names at all), lack the flag and
// give the host as the URL wrote it.
unsigned ascii_host_flag() {
#if CURL_AT_LEAST_VERSION(7, 88, 0)
  if (libcurl_is_at_least(7, 88, 0))
    return CURLU_PUNYCODE;
#endif
  return 0;
}

HttpResult<Target> checked_target(UrlHandle handle, const std::string& given) {
  const std::optional<std::string> url = url_part(handle.get(), CURLUPART_URL, 0);
  const std::string shown = url.value_or(given);
  const std::optional<std::string> scheme = url_part(handle.get(), CURLUPART_SCHEME, 0);
  if (!scheme || (*scheme != "http" && *scheme != "https"))
    return std::unexpected(url_error(CURLE_UNSUPPORTED_PROTOCOL, shown));
  // Credentials in a URL would go out as an authorization header of curl's.
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  std::optional<std::string> host = url_part(handle.get(), CURLUPART_HOST, ascii_host_flag());
  if (!host || host->empty())
    return std::unexpected(url_error(CURLE_URL_MALFORMAT, shown));
  if (const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT))
    *host += ":" + *port;
  std::optional<std::string> request_url = url_part(handle.get(), CURLUPART_URL, 0);
  if (!request_url)
    return std::unexpected(url_error(CURLE_OUT_OF_MEMORY, shown));
  return Target{std::move(handle), std::move(*request_url), std::move(*host)};
}

}  // namespace

HttpResult<Target> parse_target(const std::string& text) {
  UrlHandle handle(curl_url());
  if (!handle)
    return std::unexpected(url_error(CURLE_OUT_OF_MEMORY, text));
  // No CURLU_GUESS_SCHEME or CURLU_DEFAULT_SCHEME: a URL without a scheme is refused.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected(url_error(CURLE_URL_MALFORMAT, text));
  return checked_target(std::move(handle), text);
}

HttpResult<Target> resolve_target(const Target& base, const std::string& location) {
  UrlHandle handle(curl_url_dup(base.handle.get()));
  if (!handle)
    return std::unexpected(url_error(CURLE_OUT_OF_MEMORY, location));
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return std::unexpected(url_error(CURLE_URL_MALFORMAT, location));
  HttpResult<Target> next = checked_target(std::move(handle), location);
  // What went out over TLS, a check's body among it, must not go out again in clear text, nor
  // an answer from anyone on the way be taken for the server's.
  if (next && url_part(base.handle.get(), CURLUPART_SCHEME, 0) == "https" &&
      url_part(next->handle.get(), CURLUPART_SCHEME, 0) != "https") {
    return std::unexpected(HttpError::transport(
        "Refused a redirect from HTTPS to plain HTTP: " + next->url, base.url));
  }
  return next;
}

}  // namespace shared::http
