#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shared/minisign/prechecked_signature.h"
#include "shared/progress/progress.h"
#include "shared/update/kept_signature.h"
#include "shared/update/update_settings.h"

namespace shared {

/// Downloads url into a file beside target, and only a complete one, signed when there is an
/// update key, replaces target: a failed, cut-off or unsigned download leaves the installed
/// executable as it was. When every try fails, ends the process with a message box.
void download_release(const UpdateSettings& settings, const std::string& url,
                      const std::string& target, progress::Progress& progress);

/// Downloads url into the file at path by the rules of a release's download (its tries, time
/// limits and resumed ranges), without a signature of its own. The last try's error when every
/// try fails; nothing is shown.
[[nodiscard]] std::expected<void, std::string> download_file(const UpdateSettings& settings,
                                                             const std::string& url,
                                                             const std::string& path,
                                                             progress::Progress& progress);

/// The signature served at url + ".minisig", checked against the update key as far as it can
/// be before the release is requested, and against the installed release's signing time. The
/// error names the reason.
[[nodiscard]] std::expected<minisign::PrecheckedSignature, std::string> fetch_release_signature(
    const UpdateSettings& settings, const std::string& url, const KeptSignature& installed);

/// Makes the complete, verified file at temporary executable and renames it over target; then
/// keeps its signature, if it has one, as target's.
void install_download(const std::string& temporary, const std::string& target,
                      const std::optional<minisign::PrecheckedSignature>& signature);

}  // namespace shared
