#include "server/routes/service_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "server/http/response_head.h"
#include "server/metrics/server_metrics.h"
#include "server/routes/folder_state_of.h"

namespace update_server {
namespace {

constexpr const char* plain_text = "text/plain; charset=utf-8";

void answer_health(const Site& site, httplib::Response& response) {
  struct stat status {};
  const std::string& root = site.catalog->folder().root();
  if (::stat(root.c_str(), &status) != 0) {
    return set_short_response(
        response, {503, plain_text, "release folder: " + std::string(std::strerror(errno)) + "\n"});
  }
  set_short_response(response, {200, plain_text, "serving\n"});
}

/// The metrics, once the folder's view is as new as a check needs it.
void answer_metrics(const Site& site, RequestContext& context, httplib::Response& response) {
  if (context.folder) {
    FolderAccess access = context.folder->access();
    if (!access.lookup()) {
      context.ask_again = true;
      return;
    }
  }
  set_short_response(response, {200, "text/plain; version=0.0.4; charset=utf-8",
                                site.metrics->text(folder_state_of(site))});
}

}  // namespace

void install_service_routes(httplib::Server& server, const Site& site, RequestContext& context) {
  server.Get("/health", [&site](const httplib::Request&, httplib::Response& response) {
    answer_health(site, response);
  });
  if (site.serves_metrics && site.metrics) {
    server.Get("/metrics", [&site, &context](const httplib::Request&, httplib::Response& response) {
      answer_metrics(site, context, response);
    });
  }
}

}  // namespace update_server
