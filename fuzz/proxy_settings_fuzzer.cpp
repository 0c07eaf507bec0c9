// Any system proxy settings and request host: the options name a proxy URL of the scheme the
// settings enable, and a no-proxy list of entries that curl takes as they are meant.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "shared/http/proxy_options.h"

namespace {

using shared::http::ProxySettings;

// Braced initializers are evaluated left to right, so an input always splits into the same fields.
// The port range runs past both ends of the valid ports, to reach the fallback for -1 and 0 and
// values such as 70000.
ProxySettings::Proxy proxy(FuzzedDataProvider& input) {
  return {input.ConsumeBool(), input.ConsumeRandomLengthString(64),
          input.ConsumeIntegralInRange(-1, 70000)};
}

// An enabled proxy with an empty host counts as none.
bool usable(const ProxySettings::Proxy& proxy) {
  return proxy.enabled && !proxy.host.empty();
}

void check_entry(std::string_view entry) {
  FUZZ_CHECK(!entry.empty() && entry.find_first_of("* \t") == std::string_view::npos);
  // A slash only in an IPv4 network: four numbers, then the bits.
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    int dots = 0;
    for (const char c : entry.substr(0, slash)) {
      FUZZ_CHECK(c == '.' || (c >= '0' && c <= '9'));
      dots += c == '.';
    }
    FUZZ_CHECK(dots == 3 && entry.find('/', slash + 1) == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  ProxySettings settings;
  settings.http = proxy(input);
  settings.https = proxy(input);
  settings.socks = proxy(input);
  settings.exclude_simple_hostnames = input.ConsumeBool();
  const auto scheme =
      input.ConsumeBool() ? shared::http::Scheme::Https : shared::http::Scheme::Http;
  const std::string host = input.ConsumeRandomLengthString(64);
  // Each call takes at least one byte while any remain, so the loop ends; an exception may still
  // come out empty.
  while (input.remaining_bytes() > 0)
    settings.exceptions.push_back(input.ConsumeRandomLengthString(64));

  const auto options = shared::http::proxy_options(settings, scheme, host);
  const bool any = usable(settings.http) || usable(settings.https) || usable(settings.socks);
  FUZZ_CHECK(options.has_value() == any);
  // With only settings.http usable and an Https request, options exist but there is no proxy to
  // compare below.
  if (!options || options->proxy.empty())
    return 0;
  const ProxySettings::Proxy& web =
      scheme == shared::http::Scheme::Https ? settings.https : settings.http;
  // The scheme's own proxy goes before SOCKS, which is the fallback.
  const ProxySettings::Proxy& chosen = usable(web) ? web : settings.socks;
  FUZZ_CHECK(options->proxy.starts_with(usable(web) ? "http://" : "socks5h://"));
  // A port of 0 or -1 gives ":80" or ":1080"; 70000 is expected unchanged.
  const int port = chosen.port > 0 ? chosen.port : (usable(web) ? 80 : 1080);
  FUZZ_CHECK(options->proxy.ends_with(":" + std::to_string(port)));
  FUZZ_CHECK(options->proxy.find(chosen.host) != std::string::npos);
  std::string_view rest = options->no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    check_entry(rest.substr(0, comma));
    // Without the npos case, comma + 1 would wrap to 0 and the last entry would repeat forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return 0;
}
