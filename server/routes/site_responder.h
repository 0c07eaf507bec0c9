#pragma once

#include <memory>

#include "server/http/request_log.h"
#include "server/net/connection.h"
#include "server/net/connection_limits.h"
#include "server/routes/site.h"

namespace update_server {

/// What a listener answers.
enum class SiteAnswers {
  Players,  // the checks, the release files, /health (and /metrics where the site serves it)
  Service,  // /health and /metrics alone, unlogged: the metrics listener
};

/// A serving thread's responder for a site: each request gets a context of its own, and what it
/// adds to the metrics is counted once its answer is given, never for an answer dropped to be
/// made again. A check of the plain form a bootstrap sends is answered straight from its bytes;
/// every other request through httplib's routes. site and limits outlive the responder.
std::unique_ptr<Responder> make_site_responder(const Site& site, SiteAnswers answers,
                                               const ConnectionLimits& limits, LogLines& log);

}  // namespace update_server
