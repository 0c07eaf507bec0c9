#pragma once

#include <cstdint>
#include <string>

#include "shared/minisign/release_target.h"
#include "shared/progress/progress.h"
#include "shared/update/update_settings.h"

namespace shared {

/// Downloads url into a file beside target, and only a complete one, signed when there is an
/// update key, replaces target: a failed, cut-off or unsigned download leaves the installed
/// executable as it was. len, the length the update server announced, bounds how large the file
/// may grow; with an update key, the signature must name the release. When every try fails,
/// ends the process with a message box.
void download_release(const UpdateSettings& settings, const std::string& url, std::uint64_t len,
                      const minisign::ReleaseTarget& release, const std::string& target,
                      progress::Progress& progress);

}  // namespace shared
