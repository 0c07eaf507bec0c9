// Any text as a request URL, and any text as a Location against it: a target that is taken
// is http or https with a host, carries no user name or password, and a redirect never goes
// from https to plain http.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "shared/http/curl_handles.h"
#include "shared/http/target.h"

namespace {

using shared::http::Target;
using shared::http::url_part;

std::optional<std::string> scheme(const Target& target) {
  return url_part(target.handle.get(), CURLUPART_SCHEME, 0);
}

void check_target(const Target& target) {
  const auto taken_scheme = scheme(target);
  FUZZ_CHECK(taken_scheme == "http" || taken_scheme == "https");
  FUZZ_CHECK(!target.host.empty() && target.url.starts_with(*taken_scheme + "://"));
  FUZZ_CHECK(!url_part(target.handle.get(), CURLUPART_USER, 0));
  FUZZ_CHECK(!url_part(target.handle.get(), CURLUPART_PASSWORD, 0));
  // Nothing that would end a header line or the request line.
  FUZZ_CHECK(target.host.find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(target.url.find_first_of("\r\n ") == std::string::npos);
  // What goes to curl carries no credentials either, where curl takes it (curl decodes a
  // host's %-escapes, and may then not take its own form of it back: the transfer fails).
  shared::http::UrlHandle again(curl_url());
  if (curl_url_set(again.get(), CURLUPART_URL, target.url.c_str(), 0) == CURLUE_OK) {
    FUZZ_CHECK(!url_part(again.get(), CURLUPART_USER, 0));
    FUZZ_CHECK(!url_part(again.get(), CURLUPART_PASSWORD, 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string url = input.ConsumeRandomLengthString();
  const std::string location = input.ConsumeRemainingBytesAsString();
  const auto target = shared::http::parse_target(url);
  if (!target)
    return 0;
  check_target(*target);
  const auto next = shared::http::resolve_target(*target, location);
  if (!next)
    return 0;
  check_target(*next);
  if (scheme(*target) == "https")
    FUZZ_CHECK(scheme(*next) == "https");
  return 0;
}
