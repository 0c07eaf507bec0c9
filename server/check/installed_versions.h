#pragma once

#include "server/catalog/release_lookup.h"
#include "server/check/update_decision.h"
#include "server/metrics/request_tally.h"
#include "wire/update_request.h"

namespace update_server {

/// The versions a check says are installed, as the metrics count them: an installed file's
/// SHA-1 where it is a release the folder holds now (for a launcher the one in place, a
/// rollout's stable and held ones and those kept as the bases of patches; for a bootstrap the
/// one in place), "other" for any other, "none" where no launcher is installed.
RequestTally::Installed installed_versions(ReleaseLookup& lookup,
                                           const shared::UpdateRequest& request,
                                           const CheckFindings& findings);

}  // namespace update_server
