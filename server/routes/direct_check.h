#pragma once

#include <optional>
#include <string_view>

#include "server/http/request_log.h"
#include "server/net/connection.h"
#include "server/net/connection_limits.h"
#include "server/net/send_queue.h"
#include "server/routes/request_context.h"
#include "server/routes/site.h"

namespace update_server {

/// An update check in the form bootstraps send it: POST of the check's path over HTTP/1.1
/// with a Content-Length body and none but the plain header fields a client sends with it.
/// Such a check is answered here, straight from its bytes; httplib's general handling of a
/// request (routing, ranges, content codings) would give it the same answer, at several times
/// the cost. The views point into the request's bytes.
struct DirectCheck {
  std::string_view target;
  std::string_view host;  // empty when the request names none
  std::string_view body;
  bool client_closes = false;  // "Connection: close"
  // What a proxy in front says of the client, as sent; taken only from a trusted proxy.
  std::optional<std::string_view> forwarded_for;  // X-Forwarded-For
  std::optional<std::string_view> real_ip;        // X-Real-IP
};

/// The check in one whole request (framed, so its head is sound and its body complete), or
/// nothing when the request is anything else or uses anything beyond the plain form.
std::optional<DirectCheck> read_direct_check(std::string_view request);

/// Answers the check in the request into the queue, with the head httplib would give the
/// answer, and logs it, with what it adds to the metrics in the context. AskAgain: nothing was
/// answered or logged, as a file the answer needs is still being read.
AfterAnswer answer_direct_check(const Site& site, const DirectCheck& check,
                                const ReceivedRequest& request, const ConnectionLimits& limits,
                                SendQueue& answer, RequestContext& context, LogLines& log);

}  // namespace update_server
