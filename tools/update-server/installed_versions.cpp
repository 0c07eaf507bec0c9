/*
 * Reduces the versions a client reports to its own hash where that matches a release known here,
 * and to "none" or "other" where not. Which program the findings describe depends on who asks: the
 * launcher checks for the bootstrap, the bootstrap for the launcher, so both helpers branch on
 * from_launcher.
 */
#include "installed_versions.h"

#include "release_layout.h"

namespace update_server {
namespace {

constexpr const char* other_version = "other";

bool is_kept_launcher(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                      const CheckFindings& findings, const std::string& hash) {
  // A check about the bootstrap: what the catalog last read of the launcher in place.
  if (request.from_launcher)
    return catalog.last_read_sha1(current_release_path(request.os)) == hash;
  if (!findings.release)
    return false;
  if (findings.release->sha1 == hash)
    return true;
  // A replaced launcher is looked up under its hash in "previous/". A failed lookup and an absent
  // file both count as not kept, and the SHA-1 must match as well as the name.
  const auto kept = catalog.find_companion(*findings.release, request.os, "previous/" + hash, hash);
  return kept && *kept && (*kept)->sha1 == hash;
}

bool is_kept_bootstrap(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                       const CheckFindings& findings) {
  const std::string& hash = request.bootstrap.hash;
  if (request.from_launcher)
    return findings.release && findings.release->sha1 == hash;
  return catalog.last_read_sha1(request.os + "/bootstrap") == hash;
}

}  // namespace

InstalledVersions installed_versions(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                                     const CheckFindings& findings) {
  InstalledVersions versions;
  if (!request.launcher)
    versions.launcher = "none";
  else if (is_kept_launcher(catalog, request, findings, request.launcher->hash))
    versions.launcher = request.launcher->hash;
  else
    versions.launcher = other_version;
  versions.bootstrap =
      is_kept_bootstrap(catalog, request, findings) ? request.bootstrap.hash : other_version;
  return versions;
}

}  // namespace update_server
