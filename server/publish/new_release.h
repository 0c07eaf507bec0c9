#pragma once

#include <expected>
#include <optional>
#include <string>

#include "server/publish/incoming_release.h"
#include "shared/minisign/public_key.h"

namespace update_server {

/// A release as publish takes it in: the copy of the launcher in the release folder, its
/// signature file's text (none: unsigned) and the name of that signature's folder.
struct NewRelease {
  IncomingRelease copy;
  std::optional<std::string> signature;  // the signature file's text
  std::string signature_folder;
};

/// Copies the launcher at file into the platform's folder below root and reads its signature:
/// signature_file, or "<file>.minisig" where there is one.
[[nodiscard]] std::expected<NewRelease, std::string> read_new_release(
    const std::string& file, const std::optional<std::string>& signature_file,
    const std::string& root, const std::string& os);

/// Bootstraps take a signature only for the release it names, in its trusted comment, as the
/// launcher of this platform; one that names another would be refused by every one of them.
[[nodiscard]] std::expected<void, std::string> check_signature_names_release(
    const NewRelease& release, const std::string& os);

/// Whether the signed release's signature verifies with the key over the copy as it will be
/// published.
[[nodiscard]] std::expected<void, std::string> verify_signature(
    const NewRelease& release, const shared::minisign::PublicKey& key);

}  // namespace update_server
