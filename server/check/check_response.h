#pragma once

#include <string>
#include <string_view>

#include "server/http/short_response.h"
#include "server/routes/site.h"

namespace update_server {

/// Where a check reached the server: the Host it named (empty when none) and the address it
/// came in on, for the answer's URLs; and the client's address, for the share of a rollout.
struct CheckOrigin {
  std::string_view host;
  std::string_view local_ip;
  int local_port = -1;
  std::string_view client_ip;
};

/// A check's answer and what its log line says of it: the answer, and the SHA-1s of the
/// launcher ("none" without one) and the bootstrap that the check posted.
struct AnsweredCheck {
  ShortResponse answer;
  std::string note;
};

/// The answer to an update check whose body has been read whole: the release to fetch, no
/// update, or a refusal of a body that is no check (400) or of a release folder that cannot
/// be read (500). Counted in the site's metrics.
AnsweredCheck answer_check_body(const Site& site, std::string_view body, const CheckOrigin& origin);

}  // namespace update_server
