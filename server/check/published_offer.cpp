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

// The copy of the release named by its SHA-1 and by its signature in place, as long as that
// file is still the same release. Between the publish command's two renames the signature in
// place may be the next one's: then there is no such copy, and the plain URL is answered.
CatalogResult<const Release*> content_named_copy(ReleaseLookup& lookup, std::string_view os,
                                                 const Release& release) {
  // The publish command puts a signature in place only before a new launcher, whose new
  // version forgets what was remembered: so its absence is remembered too.
  const auto signature = found_or_absent(lookup.companion(
      release, os, "launcher.minisig", {ReleaseCatalog::Missing::Remember, std::nullopt}));
  if (!signature)
    return signature;
  const std::string_view unsigned_folder = "unsigned";
  BelowPlatform path;
  path << release.sha1 << "/" << (*signature ? (*signature)->sha1 : unsigned_folder) << "/launcher";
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
                                            const Release& release, std::string_view files_url,
                                            DecidedAnswer& answer) {
  const auto named = content_named_copy(lookup, request.os, release);
  if (!named)
    return std::unexpected(named.error());
  if (!*named)
    return {};
  answer.offer(files_url, (*named)->relative_path, release.len);
  return add_patch(lookup, request, release, files_url, answer);
}

CatalogResult<void> offer_stable_release(ReleaseLookup& lookup,
                                         const shared::UpdateRequest& request,
                                         const Release& current, std::string_view stable_sha1,
                                         std::string_view signature_folder,
                                         std::string_view files_url, DecidedAnswer& answer) {
  BelowPlatform path;
  path << stable_sha1 << "/" << signature_folder << "/launcher";
  const auto stable = found_or_absent(lookup.companion(
      current, request.os, path.name(), {ReleaseCatalog::Missing::LookAgain, stable_sha1}));
  if (!stable)
    return std::unexpected(stable.error());
  if (!*stable || (*stable)->sha1 != stable_sha1)
    return {};
  answer.offer(files_url, (*stable)->relative_path, (*stable)->len);
  return add_patch(lookup, request, **stable, files_url, answer);
}

}  // namespace update_server
