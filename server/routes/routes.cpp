#include "server/routes/routes.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "server/routes/check_route.h"
#include "server/routes/file_route.h"
#include "server/routes/refusals.h"
#include "server/routes/request_fields.h"
#include "server/routes/service_routes.h"

namespace update_server {
namespace {

// The fallback endpoint ends in "/", so its check arrives as //update-check.php.
constexpr const char* check_pattern = R"(//?update-check\.php)";
constexpr const char* releases_pattern = R"(/releases/(.*))";

/// Takes the client from a trusted proxy's fields; refuses one over its share of connections.
httplib::Server::HandlerResponse admit_client(const Site& site, RequestContext& context,
                                              const httplib::Request& request,
                                              httplib::Response& response) {
  const auto forwarded_for = joined_field(request, "X-Forwarded-For");
  const Peer peer{request.remote_addr, request.remote_port, request.local_addr, request.local_port};
  context.client = forwarded_client(site, peer, context.socket, forwarded_for,
                                    single_field(request, "X-Real-IP"));
  if (context.client.admitted)
    return httplib::Server::HandlerResponse::Unhandled;
  context.tally.refusal = RefusalCause::TooManyConnections;
  answer_with(context, response, refuse_client(context.client));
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
void refuse_methods(Router& router, RequestContext& context, const char* pattern,
                    std::initializer_list<std::string_view> methods, const char* allowed) {
  const auto refuse_method = [&context, allowed](const httplib::Request&,
                                                 httplib::Response& response) {
    response.set_header("Allow", allowed);
    refuse(context, response, 405, std::string("method not allowed here; allowed: ") + allowed);
  };
  for (const auto& [method, add] : method_routes) {
    if (std::ranges::find(methods, method) != methods.end())
      (router.*add)(pattern, refuse_method);
  }
}

/// What httplib refuses itself gets a reason too. Apart from an unknown path, it refuses a
/// request it could not read to its end: what follows on the connection is no request's start.
void refuse_unread(RequestContext& context, const httplib::Request& request,
                   httplib::Response& response) {
  if (!response.body.empty() || response.content_length_ != 0)
    return;
  if (response.status != 404) {
    context.stream->close_after_answer();
    response.set_header("Connection", "close");
  }
  refuse(context, response, response.status, reason_for_status(request, response.status));
}

void log_answer(const Site& site, RequestContext& context, LogLines& log,
                const httplib::Request& request, const httplib::Response& response) {
  if (context.ask_again)
    return;
  context.tally.status = response.status;
  LoggedRequest logged{request.remote_addr, request.remote_port, request.method, request.target};
  logged.forwarded_ip = context.client.forwarded_ip;
  // A route that keeps no note of its own (/health, /metrics): the size of what it sent.
  const std::string note =
      context.note.empty() ? std::to_string(response.body.size()) + " bytes" : context.note;
  log.add(request_log_line(site.scheme, logged, response.status, note));
}

}  // namespace

void install_routes(Router& router, const Site& site, RequestContext& context, LogLines& log) {
  router.set_payload_max_length(max_check_body);
  router.Post(check_pattern,
              [&site, &context](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& read_content) {
                answer_check(site, context, request, response, read_content);
              });
  router.Get(releases_pattern,
             [&site, &context](const httplib::Request& request, httplib::Response& response) {
               serve_file(site, context, request, response);
             });
  refuse_methods(router, context, check_pattern, {"GET", "PUT", "PATCH", "DELETE", "OPTIONS"},
                 "POST");
  refuse_methods(router, context, releases_pattern, {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"},
                 "GET, HEAD");
  install_service_routes(router, site, context);

  router.set_pre_routing_handler(
      [&site, &context](const httplib::Request& request, httplib::Response& response) {
        return admit_client(site, context, request, response);
      });
  router.set_error_handler(
      [&context](const httplib::Request& request, httplib::Response& response) {
        refuse_unread(context, request, response);
      });
  router.set_logger(
      [&site, &context, &log](const httplib::Request& request, const httplib::Response& response) {
        log_answer(site, context, log, request, response);
      });
}

}  // namespace update_server
