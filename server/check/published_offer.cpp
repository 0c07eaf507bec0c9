#include "server/check/published_offer.h"

#include <string>

#include "server/folder/release_layout.h"

namespace update_server {
namespace {

// A companion that cannot be read is answered as if it were not there, with the plain URL or
// without a patch; one still being read holds the whole answer back.
CatalogResult<std::optional<Release>> found_or_absent(CatalogResult<std::optional<Release>> found) {
  if (!found && found.error().kind == CatalogError::Kind::BeingRead)
    return found;
  return found ? std::move(*found) : std::nullopt;
}

// The folder of the signature in place. Between the publish command's two renames, or after a
// run cut short there, it may be the next release's: then the release has no copy in a folder
// of that name, and a state that records the release's own folder is there to say it.
CatalogResult<std::string> folder_of_signature_in_place(ReleaseCatalog& catalog,
                                                        std::string_view os,
                                                        const Release& release) {
  // The publish command puts a signature in place only before a new launcher, whose new
  // version forgets what was remembered: so its absence is remembered too.
  const auto signature = found_or_absent(
      catalog.find_companion(release, os, "launcher.minisig", ReleaseCatalog::Missing::Remember));
  if (!signature)
    return std::unexpected(signature.error());
  return signature_folder(*signature ? std::optional<std::string_view>((*signature)->sha1)
                                     : std::nullopt);
}

// The copy of the release in its folder with the signature given, or else the signature in
// place, as long as that file is still the same release.
CatalogResult<std::optional<std::string>> content_named_copy(
    ReleaseCatalog& catalog, std::string_view os, const Release& release,
    const std::optional<std::string>& recorded_folder) {
  auto folder = recorded_folder ? CatalogResult<std::string>(*recorded_folder)
                                : folder_of_signature_in_place(catalog, os, release);
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  const std::string path = content_named_path(os, release.sha1, *folder);
  const auto named = found_or_absent(catalog.find_companion(
      release, os, path.substr(os.size() + 1), ReleaseCatalog::Missing::LookAgain, release.sha1));
  if (!named)
    return std::unexpected(named.error());
  if (!*named || (*named)->sha1 != release.sha1)
    return std::nullopt;
  return path;
}

// The patch from the installed launcher, if the base it was made from has that size too.
CatalogResult<std::optional<shared::UpdatePatch>> patch_for(
    ReleaseCatalog& catalog, std::string_view os, const shared::model::FileSignature& installed,
    const Release& release, std::string_view files_url) {
  const std::string name = "patches/" + installed.hash + "-" + release.sha1 + ".zst";
  const auto patch = found_or_absent(catalog.find_companion(release, os, name));
  if (!patch)
    return std::unexpected(patch.error());
  if (!*patch)
    return std::nullopt;
  const auto base =
      found_or_absent(catalog.find_companion(release, os, "previous/" + installed.hash,
                                             ReleaseCatalog::Missing::LookAgain, installed.hash));
  if (!base)
    return std::unexpected(base.error());
  if (!*base || (*base)->len != installed.len)
    return std::nullopt;
  return shared::UpdatePatch{std::string(files_url) + (*patch)->relative_path, (*patch)->len,
                             installed.hash, release.sha1};
}

// The patch member of an answer that offers release, where the installed launcher has one.
CatalogResult<void> add_patch(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                              const Release& release, std::string_view files_url,
                              shared::UpdateResponse& answer) {
  if (!request.launcher)
    return {};
  auto patch = patch_for(catalog, request.os, *request.launcher, release, files_url);
  if (!patch)
    return std::unexpected(std::move(patch.error()));
  answer.patch = std::move(*patch);
  return {};
}

}  // namespace

CatalogResult<void> offer_published_release(ReleaseCatalog& catalog,
                                            const shared::UpdateRequest& request,
                                            const Release& release,
                                            const std::optional<std::string>& signature_folder,
                                            std::string_view files_url,
                                            shared::UpdateResponse& answer) {
  const auto named = content_named_copy(catalog, request.os, release, signature_folder);
  if (!named)
    return std::unexpected(named.error());
  if (!*named)
    return {};
  answer.url = std::string(files_url) + **named;
  return add_patch(catalog, request, release, files_url, answer);
}

CatalogResult<std::optional<shared::UpdateResponse>> offer_release_by_folder(
    ReleaseCatalog& catalog, const shared::UpdateRequest& request, const Release& current,
    std::string_view offered_sha1, std::string_view signature_folder, std::string_view files_url) {
  const std::string path = content_named_path(request.os, offered_sha1, signature_folder);
  const auto offered = found_or_absent(
      catalog.find_companion(current, request.os, path.substr(request.os.size() + 1),
                             ReleaseCatalog::Missing::LookAgain, offered_sha1));
  if (!offered)
    return std::unexpected(offered.error());
  if (!*offered || (*offered)->sha1 != offered_sha1)
    return std::nullopt;
  shared::UpdateResponse answer{std::string(files_url) + path, (*offered)->len};
  if (auto patched = add_patch(catalog, request, **offered, files_url, answer); !patched)
    return std::unexpected(std::move(patched.error()));
  return answer;
}

}  // namespace update_server
