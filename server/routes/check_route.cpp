#include "server/routes/check_route.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "server/catalog/files_lookup.h"
#include "server/folder/release_layout.h"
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

/// Where the answer's files are served: where this request reached the server, and the
/// folder's path there.
void set_files_url(const Site& site, const CheckOrigin& origin, std::string& url) {
  url.clear();
  if (site.public_url) {
    url += *site.public_url;
  } else {
    url += site.scheme;
    url += "://";
    if (is_host_text(origin.host)) {
      url += origin.host;
    } else {
      const bool ipv6 = origin.local_ip.find(':') != std::string_view::npos;
      url += ipv6 ? "[" : "";
      url += origin.local_ip;
      url += ipv6 ? "]:" : ":";
      char digits[12];
      url.append(digits, std::to_chars(digits, digits + sizeof digits, origin.local_port).ptr);
    }
  }
  url += releases_path;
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

CheckAnswered answer_check_body(const Site& site, CheckRoom& room, FolderWatch::Reader* folder,
                                std::string_view body, const CheckOrigin& origin) {
  set_files_url(site, origin, room.files_url);
  if (folder) {
    FolderAccess access = folder->access();
    ReleaseLookup* lookup = access.lookup();
    if (!lookup)
      return CheckAnswered::AskAgain;
    return respond_to_check({*lookup, origin.client_ip}, body, room);
  }
  FilesLookup lookup(*site.catalog, site.rollouts);
  return respond_to_check({lookup, origin.client_ip}, body, room);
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
  CheckRoom& room = *context.check_room;
  if (answer_check_body(site, room, context.folder, *body,
                        {host, request.local_addr, request.local_port, client_ip}) ==
      CheckAnswered::AskAgain) {
    context.ask_again = true;
    return;
  }
  context.tally = room.response.tally;
  answer_with(context, response, room.response.response, room.response.note);
}

}  // namespace update_server
