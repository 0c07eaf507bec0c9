#include "server/check/installed_versions.h"

#include <chrono>
#include <map>

#include "server/folder/release_layout.h"

namespace update_server {
namespace {

constexpr const char* other_version = "other";

/// Whether the catalog last read the release in place at path as hash, looked up at most once
/// a second on each thread: the metrics need not follow a publish to the moment, and the
/// check costs no more for it.
class LastRead {
 public:
  bool names(ReleaseCatalog& catalog, const std::string& path, std::string_view hash) {
    auto found = known_.find(path);
    if (found == known_.end()) {
      // A check names any platform it likes: past a few, the paths are not remembered.
      if (known_.size() >= remembered_paths)
        return catalog.last_read_sha1(path) == hash;
      found = known_.emplace(path, Known{}).first;
    }
    Known& known = found->second;
    const auto now = std::chrono::steady_clock::now();
    if (now >= known.until) {
      known.sha1 = catalog.last_read_sha1(path);
      known.until = now + std::chrono::seconds(1);
    }
    return known.sha1 == hash;
  }

 private:
  static constexpr std::size_t remembered_paths = 16;
  struct Known {
    std::optional<std::string> sha1;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Known, std::less<>> known_;
};

thread_local LastRead last_read;

bool is_kept_launcher(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                      const CheckFindings& findings, const shared::UpdateResponse& answer,
                      const std::string& hash) {
  // A check about the bootstrap: what the catalog last read of the launcher in place.
  if (request.from_launcher)
    return last_read.names(catalog, current_release_path(request.os), hash);
  if (findings.release && findings.release->sha1 == hash)
    return true;
  // A release kept as the base of a patch is one the answer offers a patch from.
  return answer.patch && answer.patch->from == hash;
}

bool is_kept_bootstrap(ReleaseCatalog& catalog, const shared::UpdateRequest& request,
                       const CheckFindings& findings) {
  const std::string& hash = request.bootstrap.hash;
  if (request.from_launcher)
    return findings.release && findings.release->sha1 == hash;
  return last_read.names(catalog, request.os + "/bootstrap", hash);
}

}  // namespace

RequestTally::Installed installed_versions(ReleaseCatalog& catalog,
                                           const shared::UpdateRequest& request,
                                           const CheckFindings& findings,
                                           const shared::UpdateResponse& answer) {
  RequestTally::Installed versions;
  if (!request.launcher)
    versions.launcher = "none";
  else if (is_kept_launcher(catalog, request, findings, answer, request.launcher->hash))
    versions.launcher = request.launcher->hash;
  else
    versions.launcher = other_version;
  versions.bootstrap =
      is_kept_bootstrap(catalog, request, findings) ? request.bootstrap.hash : other_version;
  return versions;
}

}  // namespace update_server
