#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/publish/patch_progress.h"
#include "server/publish/published_urls.h"

namespace update_server {

/// How long the files a publish retires stay, 15 minutes: answers given before the rename may
/// still name them. A bootstrap asks for what an answer names at once, but it may take five
/// tries of up to 15 s each to connect and 15 s of stall each, and a large release over a slow
/// line takes minutes to come, through a CDN that may fetch it from here only then. Longer
/// costs only the disk space of one release and its patches.
inline constexpr std::chrono::seconds default_grace{15 * 60};

/// What to publish, and where.
struct PublishOptions {
  std::string folder;  // the release folder
  std::string os;      // the platform's folder in it: "linux", "macos", "windows"
  std::string file;    // the new launcher
  /// Its minisign signature; none: "<file>.minisig" when there is one, else the release is
  /// published unsigned.
  std::optional<std::string> signature_file;
  /// A file of the ordered list of minisign public keys (parse_key_list): the folder's list
  /// from its first signed release on (every later release is checked with the folder's
  /// list), or the list it changes to, by keys added at its end.
  std::optional<std::string> public_key_file;
  /// The list given takes the folder's list's place whatever it holds: a key left out, the
  /// keys ordered otherwise.
  bool replace_key_list = false;
  /// The share of players, 0 to 100, offered a new release (none given: 100); the others are
  /// answered as if the last release that reached everyone were current. The release in place
  /// published again keeps its share, which update-server rollout changes.
  std::optional<int> rollout_percent;
  /// The vendor's name for the release ("1.4.2"), for people to read; is_release_label.
  std::optional<std::string> label;
  /// Publish a signature whatever its time: the way out after a release signed in the future.
  bool accept_any_signing_time = false;
  std::chrono::seconds grace = default_grace;
};

/// Publishes a new launcher for one platform so that no check or download ever meets a half-
/// published release: the source is copied first and only the copy is hashed, checked and
/// published; the release and its signature go into a folder named by their SHA-1s, the
/// patches from each kept earlier release next, the launcher it replaces among those kept, and
/// only then the signature and the release are renamed into place. What the new release no
/// longer needs is retired, and removed once it has been for the grace period (at this
/// publish or a later one). A release already in place is not published again, but what an
/// earlier run left unfinished is finished. Before anything is written, the release is checked
/// as players will take it (the folder's key, its signing time) and the space it needs is
/// worked out; a run that fails before its rollout state is written takes away what it wrote,
/// and the added URLs are told only of a release in place. Each step is told to report in a
/// line, the work on each patch to progress as it goes, the URLs in urls. The error says why
/// nothing, or not all, was published; what was already renamed into place stays consistent,
/// and nothing is removed after a failure to read what is there.
[[nodiscard]] std::expected<void, std::string> publish_release(
    const PublishOptions& options, const std::function<void(std::string_view)>& report,
    PublishedUrls& urls, const PatchProgressReport& progress = [](const PatchProgress&) {});

/// Removes what the release in place no longer needs once it has been retired for grace, as
/// the end of a publish does.
[[nodiscard]] std::expected<void, std::string> prune_releases(
    const std::string& folder, const std::string& os, std::chrono::seconds grace,
    const std::function<void(std::string_view)>& report, PublishedUrls& urls);

}  // namespace update_server
