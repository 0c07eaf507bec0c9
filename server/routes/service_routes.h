#pragma once

#include <httplib.h>

#include "server/routes/request_context.h"
#include "server/routes/site.h"

namespace update_server {

/// The answers for those who run the server: GET /health, 200 while the release folder can
/// be read and 503 when it cannot, for a load balancer's active checks; and, where the site
/// serves them, GET /metrics in Prometheus's text format, of the folder as a check would see
/// it (a scrape after a publish, prune or rollout has ended shows what it did). Neither is kept
/// by a cache. The routes answer into context.
void install_service_routes(httplib::Server& server, const Site& site, RequestContext& context);

}  // namespace update_server
