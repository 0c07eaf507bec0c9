#include "server/routes/direct_check.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "base/ascii.h"
#include "server/http/request_log.h"
#include "server/http/response_head.h"
#include "server/routes/check_route.h"
#include "server/routes/forwarded_client.h"

namespace update_server {
namespace {

// The fallback endpoint ends in "/", so its check arrives as //update-check.php.
constexpr std::array<std::string_view, 2> check_lines = {"POST /update-check.php HTTP/1.1",
                                                         "POST //update-check.php HTTP/1.1"};

using shared::ascii::equal_ignoring_case;

/// What the check's fields say. Each field that counts may come once; any other field
/// (Range, Expect, Transfer-Encoding...) takes the request to httplib.
struct Fields {
  std::optional<std::string_view> host;
  std::optional<std::string_view> length;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> forwarded_for;
  std::optional<std::string_view> real_ip;
};

bool read_field(std::string_view line, Fields& fields) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = shared::ascii::trim(line.substr(colon + 1));
  // httplib drops a field without a value, and decodes %-escapes in every value.
  if (value.empty() || value.find('%') != std::string_view::npos)
    return false;
  const auto once = [value](std::optional<std::string_view>& slot) {
    if (slot)
      return false;
    slot = value;
    return true;
  };
  if (equal_ignoring_case(name, "Host"))
    return once(fields.host);
  if (equal_ignoring_case(name, "Content-Length"))
    return once(fields.length);
  if (equal_ignoring_case(name, "Connection"))
    return once(fields.connection);
  // A proxy in front adds these; each once, as a list split over lines is httplib's to join.
  if (equal_ignoring_case(name, "X-Forwarded-For"))
    return once(fields.forwarded_for);
  if (equal_ignoring_case(name, "X-Real-IP"))
    return once(fields.real_ip);
  // The answer goes out as it is: codings listed without weights leave that acceptable, as
  // only a weight of 0 refuses it. A bootstrap sends "gzip" with every check.
  if (equal_ignoring_case(name, "Accept-Encoding"))
    return value.find(';') == std::string_view::npos;
  return equal_ignoring_case(name, "Content-Type") || equal_ignoring_case(name, "Accept") ||
         equal_ignoring_case(name, "User-Agent");
}

}  // namespace

std::optional<DirectCheck> read_direct_check(std::string_view request) {
  const auto head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos)
    return std::nullopt;
  const std::string_view head = request.substr(0, head_end + 2);
  auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  if (std::ranges::find(check_lines, request_line) == check_lines.end())
    return std::nullopt;
  Fields fields;
  for (auto start = line_end + 2; start < head.size(); start = line_end + 2) {
    line_end = head.find("\r\n", start);
    if (!read_field(head.substr(start, line_end - start), fields))
      return std::nullopt;
  }
  DirectCheck check;
  check.body = request.substr(head_end + 4);
  if (fields.length != std::to_string(check.body.size()))
    return std::nullopt;
  if (fields.connection && *fields.connection != "close" && *fields.connection != "keep-alive" &&
      *fields.connection != "Keep-Alive")
    return std::nullopt;
  check.target = request_line.substr(5, request_line.size() - 5 - 9);
  check.host = fields.host.value_or(std::string_view());
  check.client_closes = fields.connection == "close";
  check.forwarded_for = fields.forwarded_for;
  check.real_ip = fields.real_ip;
  return check;
}

AfterAnswer answer_direct_check(const Site& site, const DirectCheck& check,
                                const ReceivedRequest& request, const ConnectionLimits& limits,
                                SendQueue& answer, RequestContext& context, LogLines& log) {
  const Peer& peer = request.peer;
  context.client = forwarded_client(site, peer, request.socket, check.forwarded_for, check.real_ip);
  ShortResponse refused;
  const ShortResponse* response = &refused;
  if (context.client.admitted) {
    // The client's own address, also behind a proxy, decides its share of a rollout.
    const std::string_view client_ip = context.client.forwarded_ip.empty()
                                           ? std::string_view(peer.remote_ip)
                                           : context.client.forwarded_ip;
    CheckRoom& room = *context.check_room;
    if (answer_check_body(site, room, context.folder, check.body,
                          {check.host, peer.local_ip, peer.local_port, client_ip}) ==
        CheckAnswered::AskAgain) {
      context.ask_again = true;
      return AfterAnswer::AskAgain;
    }
    response = &room.response.response;
    // Swapped, not moved: the room and the context each keep a note's room.
    std::swap(context.note, room.response.note);
    context.tally = room.response.tally;
  } else {
    refused = refuse_client(context.client);
    context.note = refused.note();
    context.tally.refusal = RefusalCause::TooManyConnections;
  }
  context.tally.status = response->status;
  const bool close = request.last || check.client_closes;
  const Persistence persistence{close,
                                std::chrono::duration_cast<std::chrono::seconds>(limits.idle_time),
                                limits.requests_per_connection};
  std::string& bytes = answer.bytes();
  append_short_response_head(bytes, *response, persistence);
  bytes += response->body;
  LoggedRequest logged{peer.remote_ip, peer.remote_port, "POST", check.target};
  logged.forwarded_ip = context.client.forwarded_ip;
  log.add_request(site.scheme, logged, response->status, context.note);
  return close ? AfterAnswer::Close : AfterAnswer::KeepOpen;
}

}  // namespace update_server
