#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/system.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/release_target.h"
#include "shared/minisign/trailing_file_hash.h"
#include "shared/progress/progress.h"
#include "shared/update/kept_signature.h"
#include "shared/update/update_failure.h"
#include "shared/update/update_settings.h"

namespace shared {

/// Downloads url into a file beside target, and only a complete one, signed when there is an
/// update key, replaces target: a failed, cut-off or unsigned download leaves the installed
/// executable as it was. len, the length the update server announced, bounds how large the file
/// may grow; with an update key, the signature must name the release. The failure when every
/// try fails.
[[nodiscard]] UpdateResult<> download_release(const UpdateSettings& settings,
                                              const std::string& url, std::uint64_t len,
                                              const minisign::ReleaseTarget& release,
                                              const std::string& target,
                                              progress::Progress& progress);

/// Downloads url into a new file at path, only the player's, by the rules of a release's
/// download (its tries, time limits, resumed ranges and bounds, len the announced length),
/// without a signature of its own. The file, synced and open for reading from its start; the
/// last try's error when every try fails, nothing left at path then, and nothing shown.
[[nodiscard]] std::expected<sys::FileDescriptor, std::string> download_file(
    const UpdateSettings& settings, const std::string& url, std::uint64_t len,
    const std::string& path, progress::Progress& progress);

/// The signature served at url + ".minisig", checked against the update keys as far as it can
/// be before the release is requested: that it is made by one of them, that it names the
/// release, and that it is not older than the installed release's (installed was read with the
/// same keys). The error names the reason.
[[nodiscard]] std::expected<minisign::PrecheckedSignature, std::string> fetch_release_signature(
    const UpdateSettings& settings, const std::string& url, const minisign::ReleaseTarget& release,
    const KeptSignature& installed);

/// Whether the file, read back through its descriptor from its start to its end, is what the
/// signature signs, by the key it was prechecked with: the bytes checked are those that will
/// be renamed into place, whatever came over the network. For a prehashed signature, hash, when
/// it holds one, has read the file back as it was written and reads the rest; it is used up
/// either way.
[[nodiscard]] std::expected<void, minisign::SignatureError> verify_download(
    const minisign::PrecheckedSignature& signature, const sys::FileDescriptor& file,
    std::optional<minisign::TrailingFileHash>& hash);

/// Makes the complete, verified file at temporary, open as file, executable through that
/// descriptor and renames it over target; then keeps its signature, if it has one, as target's.
void install_download(sys::FileDescriptor file, const std::string& temporary,
                      const std::string& target,
                      const std::optional<minisign::PrecheckedSignature>& signature);

}  // namespace shared
