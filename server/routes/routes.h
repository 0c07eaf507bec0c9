#pragma once

#include <httplib.h>

#include "server/routes/site.h"

namespace update_server {

/// POST /update-check.php (also as //update-check.php, the form a base URL with a trailing
/// slash gives), GET and HEAD of /releases/<path>; a clear 4xx with a one-line reason for
/// everything else, and one log line per request on standard error.
void install_routes(httplib::Server& server, const Site& site);

}  // namespace update_server
