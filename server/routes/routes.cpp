#include "server/routes/routes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <utility>

#include "base/quoted.h"
#include "server/check/check_response.h"
#include "server/folder/file_role.h"
#include "server/http/byte_ranges.h"
#include "server/http/cache_policy.h"
#include "server/http/conditional_request.h"
#include "server/http/http_date.h"
#include "server/http/request_log.h"
#include "server/metrics/server_metrics.h"
#include "server/routes/forwarded_client.h"
#include "server/routes/request_stream.h"
#include "server/routes/service_routes.h"

namespace update_server {
namespace {

// The fallback endpoint ends in "/", so its check arrives as //update-check.php.
constexpr const char* check_pattern = R"(//?update-check\.php)";
constexpr const char* releases_pattern = R"(/releases/(.*))";
// Update checks are small; anything bigger is not one.
constexpr std::size_t max_check_body = 64 * 1024;

// What the log line says was answered. httplib may gzip a body before its logger runs, so the
// text is kept here; a request is handled and logged on one thread, start to end.
thread_local std::string answer_note;
// Who the request came from, where a trusted proxy named the client.
thread_local ForwardedClient answer_client;

/// Of a field that may come on many lines, the lines joined by commas, as one list.
std::optional<std::string> joined_field(const httplib::Request& request, const char* name) {
  const std::size_t count = request.get_header_value_count(name);
  if (count == 0)
    return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0)
      joined += ',';
    joined += request.get_header_value(name, i);
  }
  return joined;
}

void answer_with(httplib::Response& response, const ShortResponse& answer, std::string note) {
  answer_note = std::move(note);
  response.set_header("Date", http_date_now());
  response.set_header("Cache-Control", std::string(uncached));
  // A successful answer's status is httplib's to choose: 200, or 206 for the ranges asked.
  if (answer.status != 200)
    response.status = answer.status;
  response.set_content(answer.body, answer.content_type);
}

void answer_with(httplib::Response& response, const ShortResponse& answer) {
  answer_with(response, answer, answer.note());
}

RefusalCause cause_of(int status) {
  switch (status) {
    case 403:
      return RefusalCause::OutsideFolder;
    case 404:
      return RefusalCause::NotFound;
    case 405:
      return RefusalCause::MethodNotAllowed;
    case 408:
      return RefusalCause::Timeout;
    case 412:
      return RefusalCause::PreconditionFailed;
    case 413:
      return RefusalCause::TooLarge;
    case 414:
      return RefusalCause::TargetTooLong;
    case 416:
      return RefusalCause::RangeNotSatisfiable;
    case 500:
      return RefusalCause::ServerError;
    default:
      return RefusalCause::BadRequest;
  }
}

void refuse(const Site& site, httplib::Response& response, int status, const std::string& reason,
            RefusalCause cause) {
  // An answer that waits for a release being read is made again, and counted then.
  if (site.metrics && !unread_release_pending())
    site.metrics->count_refusal(cause);
  answer_with(response, ShortResponse::refusal(status, reason));
}

void refuse(const Site& site, httplib::Response& response, int status, const std::string& reason) {
  refuse(site, response, status, reason, cause_of(status));
}

void refuse_method(const Site& site, httplib::Response& response, const char* allowed) {
  response.set_header("Allow", allowed);
  refuse(site, response, 405, std::string("method not allowed here; allowed: ") + allowed);
}

constexpr std::array<std::string_view, 7> known_methods = {"GET",   "HEAD",   "POST",   "PUT",
                                                           "PATCH", "DELETE", "OPTIONS"};

std::string reason_for_status(const httplib::Request& request, int status) {
  switch (status) {
    case 404:
      return "no such path: " + shared::quoted(request.path);
    case 408:
      return "request not received in time";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    default:
      if (std::ranges::find(known_methods, request.method) == known_methods.end()) {
        return "method not supported: " + shared::quoted(request.method);
      }
      return "bad request";
  }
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

void answer_check(const Site& site, const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& read_content) {
  const auto body = read_check_body(request, read_content);
  if (!body) {
    // The rest of the body is still on its way and belongs to no request.
    close_connection_after_answer();
    response.set_header("Connection", "close");
    return refuse(site, response, body.error(), reason_for_status(request, body.error()));
  }
  const std::string host = request.get_header_value("Host");
  // The client's own address, also behind a proxy, decides its share of a rollout.
  const std::string client_ip =
      answer_client.forwarded_ip.empty() ? request.remote_addr : answer_client.forwarded_ip;
  const CheckOrigin origin{host, request.local_addr, request.local_port, client_ip};
  AnsweredCheck answered = answer_check_body(site, *body, origin);
  answer_with(response, answered.answer, std::move(answered.note));
}

int status_for(Refusal::Reason reason) {
  switch (reason) {
    case Refusal::Reason::InvalidPath:
      return 400;
    case Refusal::Reason::Outside:
      return 403;
    case Refusal::Reason::NotFound:
      return 404;
    case Refusal::Reason::Unreadable:
      return 500;
  }
  return 404;
}

/// The request's conditional fields. httplib keeps each field line apart: the lines of a list
/// field make one list, a date field given twice is no date.
ConditionalFields conditional_fields(const httplib::Request& request) {
  const auto list = [&request](const char* name) { return joined_field(request, name); };
  const auto single = [&request](const char* name) -> std::optional<std::string> {
    if (request.get_header_value_count(name) != 1)
      return std::nullopt;
    return request.get_header_value(name);
  };
  return {request.method,
          list("If-Match"),
          list("If-None-Match"),
          single("If-Modified-Since"),
          single("If-Unmodified-Since"),
          single("If-Range")};
}

/// 304: the client's copy is this version. The validators and the cache's lifetime, no body;
/// the length is the one the whole file would have.
void answer_not_modified(const Site& site, const Release& release, httplib::Response& response) {
  answer_note = "not modified";
  if (site.metrics && !unread_release_pending())
    site.metrics->count_not_modified(file_role(release.relative_path, release.sha1).kind);
  response.status = 304;
  response.set_header("Date", http_date_now());
  response.set_header(
      "Cache-Control",
      cache_control(site.cache, file_role(release.relative_path, release.sha1).content_named));
  response.set_header("Content-Length", std::to_string(release.len));
}

void count_file_answer(ServerMetrics& metrics, const httplib::Request& request,
                       const Release& release, const httplib::Ranges& ranges) {
  std::uint64_t bytes = release.len;
  if (!ranges.empty()) {
    bytes = 0;
    for (const auto& [first, last] : ranges)
      bytes += static_cast<std::uint64_t>(last - first + 1);
  }
  metrics.count_file(file_role(release.relative_path, release.sha1).kind,
                     request.method == "HEAD" ? 0 : bytes);
}

void serve_file(const Site& site, const httplib::Request& request, httplib::Response& response) {
  auto opened = site.catalog->open_release(request.matches[1].str());
  if (!opened) {
    const Refusal::Reason reason = opened.error().reason;
    const int status = status_for(reason);
    return refuse(
        site, response, status, opened.error().text,
        reason == Refusal::Reason::InvalidPath ? RefusalCause::InvalidPath : cause_of(status));
  }
  const Release& release = opened->release;
  // The tag is the content's hash: strong, and the same on every server that has the file.
  const std::string etag = "\"" + release.sha1 + "\"";
  const std::string last_modified = http_date(release.modified);
  const Validators validators{etag, release.modified.seconds};
  const ConditionalFields conditions = conditional_fields(request);
  response.set_header("ETag", etag);
  response.set_header("Last-Modified", last_modified);
  response.set_header("Accept-Ranges", "bytes");
  // httplib sends the ranges of its own, non-const request after the handler: they are set
  // here to what this answer can give.
  auto& ranges = const_cast<httplib::Request&>(request).ranges;
  const Precondition precondition = evaluate_preconditions(conditions, validators);
  if (precondition != Precondition::Proceed)
    ranges.clear();
  if (precondition == Precondition::Failed)
    return refuse(site, response, 412, "precondition failed: the file's tag is " + etag);
  if (precondition == Precondition::NotModified)
    return answer_not_modified(site, release, response);
  // A client whose If-Range names another version holds part of that one: it gets the whole
  // of this version.
  const RangePlan plan =
      range_applies(conditions, validators) ? plan_ranges(ranges, release.len) : RangePlan{};
  ranges = plan.parts;
  if (plan.kind == RangePlan::Kind::Unsatisfiable) {
    response.set_header("Content-Range", "bytes */" + std::to_string(release.len));
    return refuse(site, response, 416,
                  "range not satisfiable: the file has " + std::to_string(release.len) + " bytes");
  }
  answer_note = std::to_string(release.len) + " bytes";
  if (site.metrics && !unread_release_pending())
    count_file_answer(*site.metrics, request, release, ranges);
  response.set_header("Date", http_date_now());
  response.set_header(
      "Cache-Control",
      cache_control(site.cache, file_role(release.relative_path, release.sha1).content_named));
  if (!ranges.empty()) {
    std::string pieces;
    for (const auto& [first, last] : ranges) {
      if (!pieces.empty())
        pieces += ',';
      pieces += std::to_string(first) + "-" + std::to_string(last);
    }
    answer_note = "bytes " + pieces + " of " + answer_note;
  }
  // httplib takes a provider of no length for one whose length is unknown, and calls it until
  // it says it is done: an empty file has an empty body instead.
  if (release.len == 0)
    return response.set_content("", "application/octet-stream");
  const auto file = std::make_shared<const shared::sys::FileDescriptor>(std::move(opened->file));
  response.set_content_provider(
      release.len, "application/octet-stream",
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return send_file_piece(file, offset, length, sink);
      });
}

/// Takes the client from a trusted proxy's fields; refuses one over its share of connections.
httplib::Server::HandlerResponse admit_client(const Site& site, const httplib::Request& request,
                                              httplib::Response& response) {
  const auto real_ip = request.get_header_value_count("X-Real-IP") == 1
                           ? std::optional(request.get_header_value("X-Real-IP"))
                           : std::nullopt;
  const auto forwarded_for = joined_field(request, "X-Forwarded-For");
  const Peer peer{request.remote_addr, request.remote_port, request.local_addr, request.local_port};
  answer_client = forwarded_client(site, peer, routed_socket(), forwarded_for, real_ip);
  if (answer_client.admitted)
    return httplib::Server::HandlerResponse::Unhandled;
  answer_with(response, refuse_client(site, answer_client));
  return httplib::Server::HandlerResponse::Handled;
}

using AddRoute = httplib::Server& (httplib::Server::*)(const std::string&,
                                                       httplib::Server::Handler);
struct MethodRoute {
  std::string_view method;
  AddRoute add;
};
const MethodRoute method_routes[] = {
    {"GET", &httplib::Server::Get},       {"POST", &httplib::Server::Post},
    {"PUT", &httplib::Server::Put},       {"PATCH", &httplib::Server::Patch},
    {"DELETE", &httplib::Server::Delete}, {"OPTIONS", &httplib::Server::Options},
};

/// Answers each of the methods on the pattern with 405, naming the allowed ones.
void refuse_methods(httplib::Server& server, const Site& site, const char* pattern,
                    std::initializer_list<std::string_view> methods, const char* allowed) {
  const auto refuse = [&site, allowed](const httplib::Request&, httplib::Response& response) {
    refuse_method(site, response, allowed);
  };
  for (const auto& [method, add] : method_routes) {
    if (std::ranges::find(methods, method) != methods.end())
      (server.*add)(pattern, refuse);
  }
}

}  // namespace

void install_routes(httplib::Server& server, const Site& site) {
  server.set_payload_max_length(max_check_body);

  server.Post(check_pattern, [&site](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& read_content) {
    answer_check(site, request, response, read_content);
  });
  server.Get(releases_pattern,
             [&site](const httplib::Request& request, httplib::Response& response) {
               serve_file(site, request, response);
             });

  refuse_methods(server, site, check_pattern, {"GET", "PUT", "PATCH", "DELETE", "OPTIONS"}, "POST");
  refuse_methods(server, site, releases_pattern, {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"},
                 "GET, HEAD");
  install_service_routes(server, site);

  server.set_pre_routing_handler(
      [&site](const httplib::Request& request, httplib::Response& response) {
        return admit_client(site, request, response);
      });
  server.set_error_handler([&site](const httplib::Request& request, httplib::Response& response) {
    if (response.body.empty() && response.content_length_ == 0) {
      // Apart from an unknown path, httplib refuses a request it could not read to its end:
      // what follows on the connection is no request's start.
      if (response.status != 404) {
        close_connection_after_answer();
        response.set_header("Connection", "close");
      }
      refuse(site, response, response.status, reason_for_status(request, response.status));
    }
  });
  server.set_logger([&site](const httplib::Request& request, const httplib::Response& response) {
    const ForwardedClient client = std::exchange(answer_client, {});
    LoggedRequest logged{request.remote_addr, request.remote_port, request.method, request.target};
    logged.forwarded_ip = client.forwarded_ip;
    // A route that keeps no note of its own (/health, /metrics): the size of what it sent.
    std::string note = std::exchange(answer_note, {});
    if (note.empty())
      note = std::to_string(response.body.size()) + " bytes";
    write_log_line(request_log_line(site.scheme, logged, response.status, note));
  });
}

}  // namespace update_server
