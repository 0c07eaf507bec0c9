#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "server/http/short_response.h"
#include "server/metrics/request_tally.h"
#include "server/routes/request_context.h"

namespace update_server {

/// Gives a short answer through httplib, with what its log line says of it.
void answer_with(RequestContext& context, httplib::Response& response, const ShortResponse& answer,
                 std::string note);
void answer_with(RequestContext& context, httplib::Response& response, const ShortResponse& answer);

/// Refuses the request with a one-line reason, counted by cause (by default the status's).
void refuse(RequestContext& context, httplib::Response& response, int status,
            const std::string& reason, std::optional<RefusalCause> cause = std::nullopt);

/// The words for a request that httplib refused with this status, or that could not be read.
std::string reason_for_status(const httplib::Request& request, int status);

}  // namespace update_server
