#pragma once

#include <optional>
#include <string_view>

#include "server/catalog/release_lookup.h"
#include "server/check/update_decision.h"
#include "wire/update_request.h"

namespace update_server {

/// Points an answer that offers the launcher in place at what the publish command left for it:
/// the release under its SHA-1 and its signature's folder, and a patch from the installed
/// launcher when there is one for its SHA-1 and size. The folder is the one the rollout's state
/// records for the release (signature_folder), never the signature beside the launcher in place
/// then; without a record, the folder of that signature where it holds this release. A release
/// that was put in place by hand keeps its plain URL. The error is only ever BeingRead: a file
/// that cannot be read is taken as absent.
[[nodiscard]] CatalogResult<void> offer_published_release(
    ReleaseLookup& lookup, const shared::UpdateRequest& request, const Release& release,
    std::optional<std::string_view> signature_folder, std::string_view files_url,
    DecidedAnswer& answer);

/// Makes the answer offer another release than the one in place (current), the stable release
/// of a rollout or the one a publish is putting in place: its copy in its folder with the
/// signature it was published with, and a patch from the installed launcher when there is one.
/// Whether it was offered: not when that copy is gone (the answer is then as it was). The error
/// is only ever BeingRead.
[[nodiscard]] CatalogResult<bool> offer_release_by_folder(
    ReleaseLookup& lookup, const shared::UpdateRequest& request, const Release& current,
    std::string_view offered_sha1, std::string_view signature_folder, std::string_view files_url,
    DecidedAnswer& answer);

}  // namespace update_server
