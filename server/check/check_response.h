#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/check/update_decision.h"
#include "server/http/short_response.h"
#include "server/metrics/request_tally.h"

namespace update_server {

/// Where a check's answer leaves what its log line says of it (the answer, and the SHA-1s of
/// the launcher, "none" without one, and of the bootstrap that the check posted) and what it
/// adds to the metrics once it is given: the request's own, filled in place.
struct CheckRecord {
  std::string& note;
  RequestTally& tally;
};

/// Not answered yet: a file the answer needs is still being read aside. The check is to be
/// answered again shortly; nothing of it was counted.
struct AskAgain {};

/// The answer to an update check whose body has been read whole: the release to fetch, no
/// update, or a refusal of a body that is no check (400) or of a release folder that cannot be
/// read (500). base_url is where the answer's files are served, without a trailing slash. The
/// record is written only when the check is answered.
[[nodiscard]] std::expected<ShortResponse, AskAgain> respond_to_check(const CheckSources& sources,
                                                                      std::string_view body,
                                                                      std::string_view base_url,
                                                                      CheckRecord record);

}  // namespace update_server
