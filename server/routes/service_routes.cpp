#include "server/routes/service_routes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "server/http/cache_policy.h"
#include "server/http/http_date.h"
#include "server/metrics/server_metrics.h"

namespace update_server {
namespace {

void answer_text(httplib::Response& response, int status, const std::string& text,
                 const char* content_type) {
  response.status = status;
  response.set_header("Date", http_date_now());
  response.set_header("Cache-Control", std::string(uncached));
  response.set_content(text, content_type);
}

void answer_health(const Site& site, httplib::Response& response) {
  struct stat status {};
  const std::string& root = site.catalog->folder().root();
  if (::stat(root.c_str(), &status) != 0) {
    return answer_text(response, 503, "release folder: " + std::string(std::strerror(errno)) + "\n",
                       "text/plain; charset=utf-8");
  }
  answer_text(response, 200, "serving\n", "text/plain; charset=utf-8");
}

}  // namespace

void install_service_routes(httplib::Server& server, const Site& site) {
  server.Get("/health", [&site](const httplib::Request&, httplib::Response& response) {
    answer_health(site, response);
  });
  if (site.serves_metrics && site.metrics) {
    server.Get("/metrics", [&site](const httplib::Request&, httplib::Response& response) {
      answer_text(response, 200, site.metrics->text(), "text/plain; version=0.0.4; charset=utf-8");
    });
  }
}

}  // namespace update_server
