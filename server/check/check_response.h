#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/check/update_decision.h"
#include "server/http/short_response.h"
#include "server/metrics/request_tally.h"

namespace update_server {

/// A check's answer: the answer itself, what its log line says of it (the answer, and the
/// SHA-1s of the launcher, "none" without one, and of the bootstrap that the check posted),
/// and what it adds to the metrics once it is given.
struct CheckResponse {
  ShortResponse response;
  std::string note;
  RequestTally tally;
};

/// Not answered yet: a file the answer needs is still being read aside. The check is to be
/// answered again shortly; nothing of it was counted.
struct AskAgain {};

/// The answer to an update check whose body has been read whole: the release to fetch, no
/// update, or a refusal of a body that is no check (400) or of a release folder that cannot be
/// read (500). base_url is where the answer's files are served, without a trailing slash.
[[nodiscard]] std::expected<CheckResponse, AskAgain> respond_to_check(const CheckSources& sources,
                                                                      std::string_view body,
                                                                      std::string_view base_url);

}  // namespace update_server
