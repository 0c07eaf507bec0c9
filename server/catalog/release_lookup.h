#pragma once

#include <optional>
#include <string_view>

#include "server/catalog/release_catalog.h"
#include "server/rollout/rollout_state.h"

namespace update_server {

/// Where a check finds the release files and the rollout state it is answered from: the
/// server's view of the folder, which costs no system call, or the files themselves. What it
/// returns stays valid for as long as the lookup lives, one check.
class ReleaseLookup {
 public:
  /// How a companion (a file that belongs to a release: its copy under its SHA-1, a patch to
  /// it, the base of one) may be looked up on the files themselves; see
  /// ReleaseCatalog::find_companion.
  struct Companion {
    ReleaseCatalog::Missing missing = ReleaseCatalog::Missing::LookAgain;
    std::optional<std::string_view> named_sha1 = std::nullopt;
  };

  virtual ~ReleaseLookup() = default;

  /// The release <os>/<name> ("launcher", "bootstrap"); null when there is none.
  [[nodiscard]] virtual CatalogResult<const Release*> release(std::string_view os,
                                                              std::string_view name) = 0;
  /// A file <os>/<name> that belongs to the release owner; null when there is none.
  [[nodiscard]] virtual CatalogResult<const Release*> companion(const Release& owner,
                                                                std::string_view os,
                                                                std::string_view name,
                                                                Companion how) = 0;
  /// The platform's rollout state; null when it has none. The error says why it cannot be
  /// read or understood.
  [[nodiscard]] virtual std::expected<const RolloutState*, std::string> rollout(
      std::string_view os) = 0;
  /// Whether the folder holds the launcher release with that SHA-1: in place, as the rollout's
  /// stable or held release, or kept as the base of patches.
  [[nodiscard]] virtual bool holds_launcher(std::string_view os, std::string_view sha1) = 0;
  /// The SHA-1 of <os>/<name> as last read, without a look at the file: nothing when it was
  /// never read or is not there.
  [[nodiscard]] virtual std::optional<std::string_view> last_read_sha1(std::string_view os,
                                                                       std::string_view name) = 0;
};

}  // namespace update_server
