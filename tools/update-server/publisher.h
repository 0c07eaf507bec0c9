#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace update_server {

/// What to publish, and where.
struct PublishOptions {
  std::string folder;  // the release folder
  std::string os;      // the platform's folder in it: "linux", "macos", "windows"
  std::string file;    // the new launcher
  /// Its minisign signature; none: "<file>.minisig" when there is one, else the release is
  /// published unsigned.
  std::optional<std::string> signature_file;
  /// A minisign public key file; the release is published only when its signature verifies.
  std::optional<std::string> public_key_file;
  /// The share of players, 0 to 100, offered the release; the others are answered as if the
  /// last release that reached everyone were current.
  int rollout_percent = 100;
};

/// Publishes a new launcher for one platform so that no check or download ever meets a half-
/// published release: the release and its signature go under the release's SHA-1 first, the
/// patches from each kept earlier release next, the launcher it replaces among those kept, and
/// only then the signature and the release are renamed into place; what is no longer needed
/// goes last. Each step is told to report in a line. The error says why nothing, or not all,
/// was published; what was already renamed into place stays consistent.
[[nodiscard]] std::expected<void, std::string> publish_release(
    const PublishOptions& options, const std::function<void(std::string_view)>& report);

}  // namespace update_server
