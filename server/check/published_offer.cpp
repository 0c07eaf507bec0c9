#include "server/check/published_offer.h"

#include <algorithm>
#include <array>

namespace update_server {
namespace {

/// The name of a file below a platform's folder, put together without an allocation. Every
/// part is a SHA-1, a signature folder or a fixed word, so it fits; a name cut short would
/// only find nothing.
class BelowPlatform {
 public:
  BelowPlatform& operator<<(std::string_view part) {
    const std::size_t taken = std::min(part.size(), text_.size() - size_);
    std::ranges::copy(part.substr(0, taken), text_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += taken;
    return *this;
  }
  std::string_view name() const { return {text_.data(), size_}; }

 private:
  std::array<char, 128> text_;
  std::size_t size_ = 0;
};

// A companion that cannot be read is answered as if it were not there, with the plain URL or
// without a patch; one still being read holds the whole answer back.
CatalogResult<const Release*> found_or_absent(CatalogResult<const Release*> found) {
  if (!found && found.error().kind == CatalogError::Kind::BeingRead)
    return found;
  return found ? *found : nullptr;
}

// The folder of the signature in place. Between the publish command's two renames, or after a
// run cut short there, it may be the next release's: then the release has no copy in a folder
// of that name, and a state that records the release's own folder is there to say it.
CatalogResult<std::string_view> folder_of_signature_in_place(ReleaseLookup& lookup,
                                                             std::string_view os,
                                                             const Release& release) {
  // The publish command puts a signature in place only before a new launcher, whose new
  // version forgets what was remembered: so its absence is remembered too.
  const auto signature = found_or_absent(lookup.companion(
      release, os, "launcher.minisig", {ReleaseCatalog::Missing::Remember, std::nullopt}));
  if (!signature)
    return std::unexpected(signature.error());
  return *signature ? std::string_view((*signature)->sha1) : std::string_view("unsigned");
}

// The copy of the release in its folder with the signature given, or else the signature in
// place, as long as that file is still the same release.
CatalogResult<const Release*> content_named_copy(ReleaseLookup& lookup, std::string_view os,
                                                 const Release& release,
                                                 std::optional<std::string_view> recorded_folder) {
  const auto folder = recorded_folder ? CatalogResult<std::string_view>(*recorded_folder)
                                      : folder_of_signature_in_place(lookup, os, release);
  if (!folder)
    return std::unexpected(folder.error());
  BelowPlatform path;
  path << release.sha1 << "/" << *folder << "/launcher";
  const auto named = found_or_absent(lookup.companion(
      release, os, path.name(), {ReleaseCatalog::Missing::LookAgain, release.sha1}));
  if (!named || !*named || (*named)->sha1 != release.sha1)
    return named ? nullptr : named;
  return named;
}

// The patch from the installed launcher, if the base it was made from has that size too.
CatalogResult<const Release*> patch_for(ReleaseLookup& lookup, std::string_view os,
                                        const shared::model::FileSignature& installed,
                                        const Release& release) {
  BelowPlatform name;
  name << "patches/" << installed.hash << "-" << release.sha1 << ".zst";
  const auto patch = found_or_absent(lookup.companion(release, os, name.name(), {}));
  if (!patch || !*patch)
    return patch;
  BelowPlatform base_name;
  base_name << "previous/" << installed.hash;
  const auto base = found_or_absent(lookup.companion(
      release, os, base_name.name(), {ReleaseCatalog::Missing::LookAgain, installed.hash}));
  if (!base)
    return base;
  if (!*base || (*base)->len != installed.len)
    return nullptr;
  return patch;
}

// The patch member of an answer that offers release, where the installed launcher has one.
CatalogResult<void> add_patch(ReleaseLookup& lookup, const shared::UpdateRequest& request,
                              const Release& release, std::string_view files_url,
                              DecidedAnswer& answer) {
  if (!request.launcher)
    return {};
  const auto patch = patch_for(lookup, request.os, *request.launcher, release);
  if (!patch)
    return std::unexpected(patch.error());
  if (*patch)
    answer.add_patch(files_url, (*patch)->relative_path, (*patch)->len, request.launcher->hash,
                     release.sha1);
  return {};
}

}  // namespace

CatalogResult<void> offer_published_release(ReleaseLookup& lookup,
                                            const shared::UpdateRequest& request,
                                            const Release& release,
                                            std::optional<std::string_view> signature_folder,
                                            std::string_view files_url, DecidedAnswer& answer) {
  const auto named = content_named_copy(lookup, request.os, release, signature_folder);
  if (!named)
    return std::unexpected(named.error());
  if (!*named)
    return {};
  answer.offer(files_url, (*named)->relative_path, release.len);
  return add_patch(lookup, request, release, files_url, answer);
}

CatalogResult<bool> offer_release_by_folder(ReleaseLookup& lookup,
                                            const shared::UpdateRequest& request,
                                            const Release& current, std::string_view offered_sha1,
                                            std::string_view signature_folder,
                                            std::string_view files_url, DecidedAnswer& answer) {
  BelowPlatform path;
  path << offered_sha1 << "/" << signature_folder << "/launcher";
  const auto offered = found_or_absent(lookup.companion(
      current, request.os, path.name(), {ReleaseCatalog::Missing::LookAgain, offered_sha1}));
  if (!offered)
    return std::unexpected(offered.error());
  if (!*offered || (*offered)->sha1 != offered_sha1)
    return false;
  answer.offer(files_url, (*offered)->relative_path, (*offered)->len);
  if (auto patched = add_patch(lookup, request, **offered, files_url, answer); !patched)
    return std::unexpected(patched.error());
  return true;
}

}  // namespace update_server
