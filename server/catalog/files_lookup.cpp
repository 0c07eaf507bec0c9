/*
 * Answers one check from the catalog and the rollout states, and holds what they give so that the
 * pointers and views handed out last as long as this object. A null pointer means there is no such
 * release or state, an error that the lookup failed; holds_launcher turns both into false.
 */
#include "server/catalog/files_lookup.h"

namespace update_server {

CatalogResult<const Release*> FilesLookup::kept(CatalogResult<std::optional<Release>> found) {
  if (!found)
    return std::unexpected(std::move(found.error()));
  if (!*found)
    return nullptr;
  return &found_.emplace_back(std::move(**found));
}

CatalogResult<const Release*> FilesLookup::release(std::string_view os, std::string_view name) {
  return kept(catalog_.find_release(os, name));
}

CatalogResult<const Release*> FilesLookup::companion(const Release& owner, std::string_view os,
                                                     std::string_view name, Companion how) {
  return kept(catalog_.find_companion(owner, os, name, how.missing, how.named_sha1));
}

std::expected<const RolloutState*, std::string> FilesLookup::rollout(std::string_view os) {
  if (!rollouts_)
    return nullptr;
  auto state = rollouts_->find(os);
  if (!state)
    return std::unexpected(std::move(state.error()));
  // A growing vector moves the shared pointers, not the states they point to.
  return states_.emplace_back(std::move(*state)).get();
}

bool FilesLookup::holds_launcher(std::string_view os, std::string_view sha1) {
  const auto in_place = release(os, "launcher");
  if (!in_place || !*in_place)
    return false;
  if ((*in_place)->sha1 == sha1)
    return true;
  // A rollout state that cannot be read does not end the search: the kept releases are still
  // asked.
  if (const auto state = rollout(os); state && *state && names_release(**state, sha1))
    return true;
  const auto kept = companion(**in_place, os, "previous/" + std::string(sha1),
                              {ReleaseCatalog::Missing::LookAgain, sha1});
  return kept && *kept;
}

std::optional<std::string_view> FilesLookup::last_read_sha1(std::string_view os,
                                                            std::string_view name) {
  auto sha1 = catalog_.last_read_sha1(std::string(os) + "/" + std::string(name));
  if (!sha1)
    return std::nullopt;
  // A deque leaves its strings in place as it grows, which matters for short ones, whose
  // characters can lie inside the string object.
  return sha1s_.emplace_back(std::move(*sha1));
}

}  // namespace update_server
