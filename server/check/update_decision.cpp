#include "server/check/update_decision.h"

#include "server/check/published_offer.h"
#include "server/rollout/rollout_bucket.h"

namespace update_server {
namespace {

enum class UnderRollout { Release, Decided };

// Whether the launcher in place goes to this player, and what it gets when it does not.
CatalogResult<UnderRollout> answer_from_rollout(const CheckSources& sources,
                                                const shared::UpdateRequest& request,
                                                const Release& release, std::string_view files_url,
                                                DecidedAnswer& answer, CheckFindings& findings) {
  const auto state = sources.lookup.rollout(request.os);
  if (!state)
    return std::unexpected(CatalogError{CatalogError::Kind::Unreadable, state.error()});
  // A release that reached everyone has no share to work out.
  if (!*state || ((*state)->release == release.sha1 && reaches_everyone(**state)))
    return UnderRollout::Release;
  const std::string_view installed =
      request.launcher ? std::string_view(request.launcher->hash) : std::string_view();
  const int bucket = rollout_bucket(sources.client_ip, release.sha1);
  switch (answer_under_rollout(**state, release.sha1, installed, bucket)) {
    case RolloutAnswer::Release:
      return UnderRollout::Release;
    case RolloutAnswer::Current:
      answer.clear();
      return UnderRollout::Decided;
    case RolloutAnswer::Stable:
      break;
  }
  answer.clear();
  if ((*state)->stable.empty() || installed == (*state)->stable)
    return UnderRollout::Decided;
  // Without the stable release's own files the player keeps what it has.
  if (auto stable = offer_stable_release(sources.lookup, request, release, (*state)->stable,
                                         (*state)->stable_signature_folder, files_url, answer);
      !stable)
    return std::unexpected(std::move(stable.error()));
  if (!answer.response().url.empty())
    findings.offered = (*state)->stable;
  return UnderRollout::Decided;
}

}  // namespace

void DecidedAnswer::clear() {
  response_.url.clear();
  response_.len = 0;
  if (response_.patch) {
    spare_patch_ = std::move(*response_.patch);
    response_.patch.reset();
  }
}

void DecidedAnswer::offer(std::string_view files_url, std::string_view relative_path,
                          std::uint64_t len) {
  clear();
  response_.url.assign(files_url);
  response_.url += relative_path;
  response_.len = len;
}

void DecidedAnswer::add_patch(std::string_view files_url, std::string_view relative_path,
                              std::uint64_t len, std::string_view from, std::string_view sha1) {
  if (!response_.patch)
    response_.patch.emplace(std::move(spare_patch_));
  shared::UpdatePatch& patch = *response_.patch;
  patch.url.assign(files_url);
  patch.url += relative_path;
  patch.len = len;
  patch.from.assign(from);
  patch.sha1.assign(sha1);
}

CatalogResult<void> decide_update(const CheckSources& sources, const shared::UpdateRequest& request,
                                  std::string_view files_url, DecidedAnswer& answer,
                                  CheckFindings* findings_wanted) {
  CheckFindings unwanted;
  CheckFindings& findings = findings_wanted ? *findings_wanted : unwanted;
  answer.clear();
  const shared::model::FileSignature* installed =
      request.from_launcher ? &request.bootstrap
                            : (request.launcher ? &*request.launcher : nullptr);
  const auto release =
      sources.lookup.release(request.os, request.from_launcher ? "bootstrap" : "launcher");
  if (!release)
    return std::unexpected(std::move(release.error()));
  findings.release = *release;
  if (!*release || (installed && installed->hash == (*release)->sha1))
    return {};
  if (!request.from_launcher) {
    auto under_rollout =
        answer_from_rollout(sources, request, **release, files_url, answer, findings);
    if (!under_rollout)
      return std::unexpected(std::move(under_rollout.error()));
    if (*under_rollout == UnderRollout::Decided)
      return {};
  }
  findings.offered = (*release)->sha1;
  answer.offer(files_url, (*release)->relative_path, (*release)->len);
  if (!request.from_launcher)
    return offer_published_release(sources.lookup, request, **release, files_url, answer);
  return {};
}

}  // namespace update_server
