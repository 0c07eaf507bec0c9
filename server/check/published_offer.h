#pragma once

#include <string_view>

#include "server/catalog/release_lookup.h"
#include "server/check/update_decision.h"
#include "shared/update/update_request.h"

namespace update_server {

/// Points an answer that offers the launcher in place at what the publish command left for it:
/// the release under its SHA-1 and its signature's digest, and a patch from the installed launcher
/// when there is one for its SHA-1 and size. A release that was put in place by hand keeps its
/// plain URL. The error is only ever BeingRead: a file that cannot be read is taken as absent.
[[nodiscard]] CatalogResult<void> offer_published_release(ReleaseLookup& lookup,
                                                          const shared::UpdateRequest& request,
                                                          const Release& release,
                                                          std::string_view files_url,
                                                          DecidedAnswer& answer);

/// Makes the answer offer the stable release of a rollout instead of the release in place
/// (current): its copy in its folder with the signature it was published with, and a patch
/// from the installed launcher when there is one; no update when that copy is gone. The error
/// is only ever BeingRead.
[[nodiscard]] CatalogResult<void> offer_stable_release(
    ReleaseLookup& lookup, const shared::UpdateRequest& request, const Release& current,
    std::string_view stable_sha1, std::string_view signature_folder, std::string_view files_url,
    DecidedAnswer& answer);

}  // namespace update_server
