#pragma once

#include <httplib.h>

#include "server/routes/request_context.h"
#include "server/routes/site.h"

namespace update_server {

/// GET or HEAD of /releases/<path>: the file of the release folder at path, with a strong
/// ETag (its SHA-1), Last-Modified and byte ranges, the conditional fields weighed in HTTP's
/// order, and how long a cache may keep it.
void serve_file(const Site& site, RequestContext& context, const httplib::Request& request,
                httplib::Response& response);

}  // namespace update_server
