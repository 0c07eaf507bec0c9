#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/check/posted_request.h"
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

/// What a serving thread keeps from one check to the next: the reading of the body, the
/// request read, the answer decided and written, so that their texts reuse their room and a
/// check of the usual kind allocates nothing.
struct CheckRoom {
  PostedRequestReader reader;
  shared::UpdateRequest request;
  DecidedAnswer answer;
  std::string files_url;  // the base URL of the answer's files and "/releases/"
  CheckResponse response;
  // The last answer, its JSON and that quoted for the log: checks in a row mostly get the same
  // answer, which costs more to write and to quote than to compare.
  std::optional<shared::UpdateResponse> written_answer;
  std::string written_body;
  std::string quoted_body;
};

/// Whether the check was answered.
enum class CheckAnswered {
  Yes,
  /// Not yet: a file the answer needs is still being read aside. The check is to be answered
  /// again shortly; nothing of it was counted.
  AskAgain,
};

/// The answer to an update check whose body has been read whole, into room.response: the
/// release to fetch, no update, or a refusal of a body that is no check (400) or of a release
/// folder that cannot be read (500). room.files_url is where the answer's files are served.
[[nodiscard]] CheckAnswered respond_to_check(const CheckSources& sources, std::string_view body,
                                             CheckRoom& room);

}  // namespace update_server
