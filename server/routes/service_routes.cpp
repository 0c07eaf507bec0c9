#include "server/routes/service_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "server/http/response_head.h"
#include "server/metrics/server_metrics.h"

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

}  // namespace

void install_service_routes(httplib::Server& server, const Site& site) {
  server.Get("/health", [&site](const httplib::Request&, httplib::Response& response) {
    answer_health(site, response);
  });
  if (site.serves_metrics && site.metrics) {
    server.Get("/metrics", [&site](const httplib::Request&, httplib::Response& response) {
      set_short_response(response,
                         {200, "text/plain; version=0.0.4; charset=utf-8", site.metrics->text()});
    });
  }
}

}  // namespace update_server
