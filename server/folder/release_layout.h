#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace update_server {

// Where the publish command keeps a platform's releases in the release folder, as paths
// relative to the folder. The launcher in place, <os>/launcher, is what checks answer with;
// each published release also lies in a folder named by its SHA-1 and by the digest of its
// signature, so that a URL names one content and one signature beside it for good: signing a
// release again gives it a new folder, and no cache can pair the old signature with its URL.

/// The platforms a bootstrap names in its check, the only folders a release goes to.
inline constexpr std::array<std::string_view, 3> platform_names = {"linux", "macos", "windows"};

/// Refuses a name that is none of platform_names: a release in any other folder would never be
/// asked for. The error lists them.
[[nodiscard]] std::expected<void, std::string> check_platform_name(std::string_view os);

/// The prefix of the paths under which the folder's files are served.
inline constexpr std::string_view releases_path = "/releases/";

/// How many replaced releases are kept as the bases of patches.
inline constexpr std::size_t kept_previous_releases = 5;

/// The name of a release's signature folder: the SHA-1 of its signature file's text, or
/// "unsigned" for a release without one.
std::string signature_folder(const std::optional<std::string_view>& signature_sha1);

/// The launcher in place: "<os>/launcher".
std::string current_release_path(std::string_view os);
/// A published release's folder, where each of its signatures has a folder of its own:
/// "<os>/<sha1>".
std::string release_folder_path(std::string_view os, std::string_view sha1);
/// A published release with one signature: "<os>/<sha1>/<signature folder>/launcher"; its
/// signature has ".minisig" appended.
std::string content_named_path(std::string_view os, std::string_view sha1,
                               std::string_view signature_folder);
/// The folder of the replaced releases: "<os>/previous", each named by its SHA-1.
std::string previous_folder(std::string_view os);
/// The folder of the patches: "<os>/patches".
std::string patch_folder(std::string_view os);
/// The patch from one release to another: "<os>/patches/<from>-<to>.zst".
std::string patch_path(std::string_view os, std::string_view from, std::string_view to);

}  // namespace update_server
