#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace update_server {

// Where the publish command keeps a platform's releases in the release folder, as paths
// relative to the folder. The launcher in place, <os>/launcher, is what checks answer with;
// each published release also lies under its SHA-1, so that a URL names one content and its
// signature beside it, whatever is published meanwhile.

/// How many replaced releases are kept as the bases of patches.
inline constexpr std::size_t kept_previous_releases = 5;

/// The launcher in place: "<os>/launcher".
std::string current_release_path(std::string_view os);
/// A published release under its SHA-1: "<os>/<sha1>/launcher"; its signature has
/// ".minisig" appended.
std::string content_named_path(std::string_view os, std::string_view sha1);
/// The folder of the replaced releases: "<os>/previous", each named by its SHA-1.
std::string previous_folder(std::string_view os);
/// The folder of the patches: "<os>/patches".
std::string patch_folder(std::string_view os);
/// The patch from one release to another: "<os>/patches/<from>-<to>.zst".
std::string patch_path(std::string_view os, std::string_view from, std::string_view to);

}  // namespace update_server
