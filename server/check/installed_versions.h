#pragma once

#include "server/catalog/release_lookup.h"
#include "server/check/update_decision.h"
#include "server/metrics/request_tally.h"
#include "wire/update_request.h"

namespace update_server {

/// The versions a check says are installed, as the metrics count them: an installed file's
/// SHA-1 where it is a release the folder keeps (the one in place, and for a launcher those
/// kept as the bases of patches), "other" for any other, "none" where nothing is installed.
/// From what deciding the check's answer found and the answer; a launcher kept as the base of
/// a patch counts as kept where the answer offers the patch from it. No file is looked at.
RequestTally::Installed installed_versions(ReleaseLookup& lookup,
                                           const shared::UpdateRequest& request,
                                           const CheckFindings& findings,
                                           const shared::UpdateResponse& answer);

}  // namespace update_server
