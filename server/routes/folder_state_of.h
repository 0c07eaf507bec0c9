#pragma once

#include "server/metrics/folder_state.h"
#include "server/routes/site.h"

namespace update_server {

/// What the release folder holds now of each platform the bootstrap is built for, for the
/// metrics: from the site's view of the folder where it has one, else from the files, each
/// release as last read (none is read here) and the rollout's state as it is.
FolderState folder_state_of(const Site& site);

}  // namespace update_server
