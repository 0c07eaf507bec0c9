#include "server/routes/check_route.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "server/http/response_head.h"
#include "server/routes/refusals.h"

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

std::optional<std::uint64_t> content_length(const httplib::Request& request) {
  if (!request.has_header("Content-Length"))
    return std::nullopt;
  const std::string text = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return length;
}

/// The check's body, or the status that refuses it.
std::expected<std::string, int> read_check_body(const httplib::Request& request,
                                                const httplib::ContentReader& read_content) {
  // A body announced too large is refused before a byte of it is read.
  if (content_length(request).value_or(0) > max_check_body)
    return std::unexpected(413);
  std::string body;
  bool too_large = false;
  const bool read = read_content([&](const char* data, std::size_t length) {
    too_large = body.size() + length > max_check_body;
    if (!too_large)
      body.append(data, length);
    return !too_large;
  });
  if (too_large)
    return std::unexpected(413);
  if (!read)
    return std::unexpected(400);
  return body;
}

}  // namespace

std::expected<ShortResponse, AskAgain> answer_check_body(const Site& site, std::string_view body,
                                                         const CheckOrigin& origin,
                                                         RequestContext& context) {
  return respond_to_check({*site.catalog, site.rollouts, origin.client_ip}, body,
                          base_url(site, origin), {context.note, context.tally});
}

void answer_check(const Site& site, RequestContext& context, const httplib::Request& request,
                  httplib::Response& response, const httplib::ContentReader& read_content) {
  const auto body = read_check_body(request, read_content);
  if (!body) {
    // The rest of the body is still on its way and belongs to no request.
    context.stream->close_after_answer();
    response.set_header("Connection", "close");
    return refuse(context, response, body.error(), reason_for_status(request, body.error()));
  }
  const std::string host = request.get_header_value("Host");
  // The client's own address, also behind a proxy, decides its share of a rollout.
  const std::string& client_ip =
      context.client.forwarded_ip.empty() ? request.remote_addr : context.client.forwarded_ip;
  const auto answered = answer_check_body(
      site, *body, {host, request.local_addr, request.local_port, client_ip}, context);
  if (!answered) {
    context.ask_again = true;
    return;
  }
  // The note is the check's own, made with the answer.
  set_short_response(response, *answered);
}

}  // namespace update_server
