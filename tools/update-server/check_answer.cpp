#include "check_answer.h"

#include <algorithm>
#include <string>

#include "posted_request.h"
#include "update_answer.h"

namespace update_server {
namespace {

// A Host header goes back to the client inside the answer, so only plain host text is used.
bool is_host_text(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

/// Where this request reached the server: the answer's files come from the same place.
std::string base_url(const Site& site, const CheckOrigin& origin) {
  if (site.public_url)
    return *site.public_url;
  if (is_host_text(origin.host))
    return site.scheme + "://" + std::string(origin.host);
  const bool ipv6 = origin.local_ip.find(':') != std::string_view::npos;
  const std::string address(origin.local_ip);
  return site.scheme + "://" + (ipv6 ? "[" + address + "]" : address) + ":" +
         std::to_string(origin.local_port);
}

}  // namespace

ShortAnswer answer_check_body(const Site& site, std::string_view body, const CheckOrigin& origin) {
  const auto posted = parse_posted_request(body);
  if (!posted)
    return ShortAnswer::refusal(400, "invalid update request: " + posted.error());
  const auto answer = answer_update_check({*site.catalog, site.rollouts, origin.client_ip}, *posted,
                                          base_url(site, origin));
  if (!answer)
    return ShortAnswer::refusal(500, "release folder: " + answer.error());
  return {200, "application/json", encode_update_answer(*answer)};
}

}  // namespace update_server
