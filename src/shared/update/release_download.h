#pragma once

#include <string>

#include "shared/progress/progress.h"
#include "shared/update/update_settings.h"

namespace shared {

/// Downloads url into a file beside target, and only a complete one, signed when there is an
/// update key, replaces target: a failed, cut-off or unsigned download leaves the installed
/// executable as it was. When every try fails, ends the process with a message box.
void download_release(const UpdateSettings& settings, const std::string& url,
                      const std::string& target, progress::Progress& progress);

}  // namespace shared
