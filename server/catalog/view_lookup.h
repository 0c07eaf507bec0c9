#pragma once

#include "server/catalog/folder_view.h"
#include "server/catalog/release_lookup.h"

namespace update_server {

/// The lookups of one check in a view of the folder: no system call, no copy.
class ViewLookup final : public ReleaseLookup {
 public:
  explicit ViewLookup(const FolderView& view) : view_(view) {}

  CatalogResult<const Release*> release(std::string_view os, std::string_view name) override;
  CatalogResult<const Release*> companion(const Release& owner, std::string_view os,
                                          std::string_view name, Companion how) override;
  std::expected<const RolloutState*, std::string> rollout(std::string_view os) override;
  bool holds_launcher(std::string_view os, std::string_view sha1) override;
  std::optional<std::string_view> last_read_sha1(std::string_view os,
                                                 std::string_view name) override;

 private:
  const FolderView& view_;
};

}  // namespace update_server
