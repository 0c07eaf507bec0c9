#pragma once

#include <expected>
#include <string>

#include "shared/minisign/release_target.h"
#include "shared/model/file_signature.h"
#include "shared/progress/progress.h"
#include "shared/update/update_settings.h"
#include "wire/update_response.h"

namespace shared {

/// Installs the release that answer offers at target by the answer's patch against the file
/// installed there, which the update check described as installed. The patch comes by the
/// rules of a release's download, the patched file must be exactly the release's length, and
/// it must verify as the full release would: by the release's signature (naming release) where
/// there is an update key, else by the SHA-1 the answer names. Only a verified result replaces
/// target. The error says why the patch could not be used; the caller then downloads the full
/// release. Neither the patch nor a patched file is left behind beside target either way.
[[nodiscard]] std::expected<void, std::string> install_through_patch(
    const UpdateSettings& settings, const UpdateResponse& answer,
    const model::FileSignature& installed, const minisign::ReleaseTarget& release,
    const std::string& target, progress::Progress& progress);

}  // namespace shared
