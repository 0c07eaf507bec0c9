#include "shared/http/proxy_options.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"

namespace shared::http {
namespace {

// The ports the system assumes when none is given.
constexpr int web_proxy_port = 80;
constexpr int socks_proxy_port = 1080;

bool usable(const ProxySettings::Proxy& proxy) {
  return proxy.enabled && !proxy.host.empty();
}

std::string proxy_url(std::string_view scheme, const ProxySettings::Proxy& proxy,
                      int default_port) {
  // An IPv6 address goes in brackets, as in any URL.
  const bool ipv6 = proxy.host.find(':') != std::string::npos;
  std::string url(scheme);
  url += "://";
  url += ipv6 ? "[" + proxy.host + "]" : proxy.host;
  return url + ":" + std::to_string(proxy.port > 0 ? proxy.port : default_port);
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "169.254/16" and "192.168.1.*" as curl's CIDR form, "169.254.0.0/16" and "192.168.1.0/24";
// none for anything else.
std::optional<std::string> ipv4_network(std::string_view entry) {
  std::string_view address = entry;
  std::string bits;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    bits = std::string(entry.substr(slash + 1));
    if (!all_digits(bits))
      return std::nullopt;
  }
  std::vector<std::string_view> octets;
  for (std::size_t start = 0;;) {
    const auto dot = address.find('.', start);
    octets.push_back(address.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  if (bits.empty() && octets.back() == "*") {
    octets.pop_back();
    bits = std::to_string(8 * octets.size());
  }
  if (bits.empty() || octets.empty() || octets.size() > 4 ||
      !std::ranges::all_of(octets, all_digits))
    return std::nullopt;
  std::string network;
  for (std::size_t i = 0; i < 4; ++i) {
    network += i < octets.size() ? std::string(octets[i]) : "0";
    network += i < 3 ? "." : "/";
  }
  return network + bits;
}

// One entry of the exceptions list as curl's no-proxy list takes it; none where curl has no
// way to say it.
std::optional<std::string> no_proxy_entry(std::string_view entry) {
  if (const auto network = ipv4_network(entry))
    return network;
  // "*.example.com": curl matches a domain and the names in it without the star.
  if (entry.starts_with("*."))
    entry.remove_prefix(1);
  // curl's list is split at commas, spaces and tabs: an entry holding one would be two.
  if (entry.empty() || entry.find_first_of("*/ \t,") != std::string_view::npos)
    return std::nullopt;
  return std::string(entry);
}

}  // namespace

std::optional<ProxyOptions> proxy_options(const ProxySettings& settings, Scheme scheme,
                                          std::string_view host) {
  if (!usable(settings.http) && !usable(settings.https) && !usable(settings.socks))
    return std::nullopt;
  const ProxyOptions direct;
  const ProxySettings::Proxy& web = scheme == Scheme::Https ? settings.https : settings.http;
  std::string proxy;
  if (usable(web))
    proxy = proxy_url("http", web, web_proxy_port);
  else if (usable(settings.socks))
    proxy = proxy_url("socks5h", settings.socks, socks_proxy_port);
  else
    return direct;
  // A simple host name has no dot; an IPv6 address has colons instead.
  if (settings.exclude_simple_hostnames && host.find_first_of(".:") == std::string_view::npos)
    return direct;

  std::string no_proxy;
  for (const std::string& exception : settings.exceptions) {
    const std::string_view entry = ascii::trim(exception);
    if (entry == "*")
      return direct;
    if (const auto translated = no_proxy_entry(entry)) {
      if (!no_proxy.empty())
        no_proxy += ",";
      no_proxy += *translated;
    }
  }
  return ProxyOptions{std::move(proxy), std::move(no_proxy)};
}

}  // namespace shared::http
