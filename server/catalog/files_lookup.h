#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/catalog/release_lookup.h"
#include "server/rollout/rollout_file.h"

namespace update_server {

/// The lookups of one check in the folder's files themselves, as a server does where it cannot
/// follow the folder's changes: a stat of each file the check needs, each release read once
/// per version as the catalog keeps it.
class FilesLookup final : public ReleaseLookup {
 public:
  /// rollouts null: no rollouts.
  FilesLookup(ReleaseCatalog& catalog, RolloutStates* rollouts)
      : catalog_(catalog), rollouts_(rollouts) {}

  CatalogResult<const Release*> release(std::string_view os, std::string_view name) override;
  CatalogResult<const Release*> companion(const Release& owner, std::string_view os,
                                          std::string_view name, Companion how) override;
  std::expected<const RolloutState*, std::string> rollout(std::string_view os) override;
  bool holds_launcher(std::string_view os, std::string_view sha1) override;
  std::optional<std::string_view> last_read_sha1(std::string_view os,
                                                 std::string_view name) override;

 private:
  CatalogResult<const Release*> kept(CatalogResult<std::optional<Release>> found);

  ReleaseCatalog& catalog_;
  RolloutStates* rollouts_;
  // What the lookups gave, kept for the check.
  std::deque<Release> found_;
  std::vector<std::shared_ptr<const RolloutState>> states_;
  std::deque<std::string> sha1s_;
};

}  // namespace update_server
