#pragma once

#include <string_view>

#include "release_catalog.h"
#include "shared/update/update_request.h"
#include "shared/update/update_response.h"

namespace update_server {

/// Points an answer that offers the launcher in place at what the publish command left for it:
/// the release under its SHA-1 and its signature's digest, and a patch from the installed launcher
/// when there is one for its SHA-1 and size. A release that was put in place by hand keeps its
/// plain URL.
void offer_published_release(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                             const Release& release, std::string_view files_url,
                             shared::UpdateResponse& answer);

}  // namespace update_server
