#pragma once

#include "server/http/request_log.h"
#include "server/routes/request_context.h"
#include "server/routes/router.h"
#include "server/routes/site.h"

namespace update_server {

/// POST /update-check.php (also as //update-check.php, the form a base URL with a trailing
/// slash gives), GET and HEAD of /releases/<path>, /health and /metrics; a clear 4xx with a
/// one-line reason for everything else, and one log line per request answered. The routes
/// answer into context, the one of the request the router is answering.
void install_routes(Router& router, const Site& site, RequestContext& context, LogLines& log);

}  // namespace update_server
