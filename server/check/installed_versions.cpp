#include "server/check/installed_versions.h"

namespace update_server {
namespace {

CountedVersion counted(bool held, std::string_view sha1) {
  return held ? CountedVersion::release(sha1) : CountedVersion{CountedVersion::Kind::Other, {}};
}

bool is_bootstrap_in_place(ReleaseLookup& lookup, const shared::UpdateRequest& request,
                           const CheckFindings& findings) {
  const std::string& hash = request.bootstrap.hash;
  // A check about the bootstrap compared it with the one in place already.
  if (request.from_launcher)
    return findings.release && findings.release->sha1 == hash;
  return lookup.last_read_sha1(request.os, "bootstrap") == hash;
}

}  // namespace

RequestTally::Installed installed_versions(ReleaseLookup& lookup,
                                           const shared::UpdateRequest& request,
                                           const CheckFindings& findings) {
  RequestTally::Installed versions;
  if (request.launcher) {
    const std::string& hash = request.launcher->hash;
    versions.launcher = counted(lookup.holds_launcher(request.os, hash), hash);
  }
  versions.bootstrap =
      counted(is_bootstrap_in_place(lookup, request, findings), request.bootstrap.hash);
  return versions;
}

}  // namespace update_server
