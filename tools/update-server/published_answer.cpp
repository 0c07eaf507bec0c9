#include "published_answer.h"

#include <string>

#include "release_layout.h"

namespace update_server {
namespace {

// The release under its SHA-1, as long as that file is still the same release.
bool has_content_named_copy(ReleaseCatalog& catalog, std::string_view os, const Release& release) {
  const auto named = catalog.find_companion(release, os, release.sha1 + "/launcher", release.sha1);
  return named && *named && (*named)->sha1 == release.sha1;
}

// The patch from the installed launcher, if the base it was made from has that size too.
std::optional<shared::UpdatePatch> patch_for(ReleaseCatalog& catalog, std::string_view os,
                                             const shared::model::FileSignature& installed,
                                             const Release& release, std::string_view files_url) {
  const std::string name = "patches/" + installed.hash + "-" + release.sha1 + ".zst";
  const auto patch = catalog.find_companion(release, os, name);
  if (!patch || !*patch)
    return std::nullopt;
  const auto base =
      catalog.find_companion(release, os, "previous/" + installed.hash, installed.hash);
  if (!base || !*base || (*base)->len != installed.len)
    return std::nullopt;
  return shared::UpdatePatch{std::string(files_url) + (*patch)->relative_path, (*patch)->len,
                             installed.hash, release.sha1};
}

}  // namespace

void offer_published_release(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                             const Release& release, std::string_view files_url,
                             shared::UpdateResponse& answer) {
  if (!has_content_named_copy(catalog, request.os, release))
    return;
  answer.url = std::string(files_url) + content_named_path(request.os, release.sha1);
  if (request.launcher)
    answer.patch = patch_for(catalog, request.os, *request.launcher, release, files_url);
}

}  // namespace update_server
