#include "server/check/installed_versions.h"

namespace update_server {
namespace {

CountedVersion counted(bool kept, std::string_view sha1) {
  return kept ? CountedVersion::release(sha1) : CountedVersion{CountedVersion::Kind::Other, {}};
}

bool is_kept_launcher(ReleaseLookup& lookup, const shared::UpdateRequest& request,
                      const CheckFindings& findings, const shared::UpdateResponse& answer,
                      const std::string& hash) {
  // A check about the bootstrap: what was last read of the launcher in place.
  if (request.from_launcher)
    return lookup.last_read_sha1(request.os, "launcher") == hash;
  if (findings.release && findings.release->sha1 == hash)
    return true;
  // A release kept as the base of a patch is one the answer offers a patch from.
  return answer.patch && answer.patch->from == hash;
}

bool is_kept_bootstrap(ReleaseLookup& lookup, const shared::UpdateRequest& request,
                       const CheckFindings& findings) {
  const std::string& hash = request.bootstrap.hash;
  if (request.from_launcher)
    return findings.release && findings.release->sha1 == hash;
  return lookup.last_read_sha1(request.os, "bootstrap") == hash;
}

}  // namespace

RequestTally::Installed installed_versions(ReleaseLookup& lookup,
                                           const shared::UpdateRequest& request,
                                           const CheckFindings& findings,
                                           const shared::UpdateResponse& answer) {
  RequestTally::Installed versions;
  if (request.launcher) {
    const std::string& hash = request.launcher->hash;
    versions.launcher = counted(is_kept_launcher(lookup, request, findings, answer, hash), hash);
  }
  versions.bootstrap =
      counted(is_kept_bootstrap(lookup, request, findings), request.bootstrap.hash);
  return versions;
}

}  // namespace update_server
