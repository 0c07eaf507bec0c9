#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "release_catalog.h"

namespace update_server {

/// What one listener needs to answer: the release files, its own scheme and the base URL to
/// put into answers instead of the one a request arrived at.
struct Site {
  ReleaseCatalog* catalog = nullptr;
  std::string scheme;  // "https" or "http"
  std::optional<std::string> public_url;
};

/// POST /update-check.php (also as //update-check.php, the form a base URL with a trailing
/// slash gives), GET and HEAD of /releases/<path>; a clear 4xx with a one-line reason for
/// everything else, and one log line per request on standard error.
void install_routes(httplib::Server& server, const Site& site);

}  // namespace update_server
