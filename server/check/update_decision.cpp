#include "server/check/update_decision.h"

#include "server/check/published_offer.h"
#include "server/rollout/rollout_bucket.h"

namespace update_server {
namespace {

enum class UnderRollout { Release, Decided };

// The platform's rollout state, if the check is answered under rollouts and it has one.
CatalogResult<const RolloutState*> find_rollout(const CheckSources& sources,
                                                const shared::UpdateRequest& request) {
  if (request.from_launcher)
    return nullptr;
  const auto state = sources.lookup.rollout(request.os);
  if (!state)
    return std::unexpected(CatalogError{CatalogError::Kind::Unreadable, state.error()});
  return *state;
}

// The label the state gives the release (none: no state, or no label).
std::string_view label_of(const RolloutState* state, std::string_view sha1) {
  if (!state)
    return {};
  const auto found = state->labels.find(sha1);
  return found == state->labels.end() ? std::string_view() : std::string_view(found->second);
}

// What a player outside the share who holds none of the rollout's releases gets: the stable
// release; where there is none to offer (a first release, the stable one published again, its
// copy gone), the newest release there is, so that a player without a launcher, or with one
// the folder cannot vouch for, always has one to start. Between a publish's renames that is
// the release the state is about; else (Release: the release in place).
CatalogResult<UnderRollout> answer_outside_the_share(
    const CheckSources& sources, const RolloutState& state, const shared::UpdateRequest& request,
    const Release& release, std::string_view files_url, DecidedAnswer& answer,
    CheckFindings& findings) {
  const std::string_view installed =
      request.launcher ? std::string_view(request.launcher->hash) : std::string_view();
  if (!state.stable.empty() && installed == state.stable) {
    answer.clear();
    return UnderRollout::Decided;
  }
  const std::pair<const std::string*, const std::string*> offers[] = {
      {&state.stable, &state.stable_signature_folder},
      {&state.release, &state.release_signature_folder}};
  for (const auto& [sha1, folder] : offers) {
    if (sha1->empty() || folder->empty() || *sha1 == release.sha1)
      continue;
    const auto offered = offer_release_by_folder(sources.lookup, request, release, *sha1, *folder,
                                                 files_url, answer);
    if (!offered)
      return std::unexpected(offered.error());
    if (*offered) {
      findings.offered = *sha1;
      findings.offered_label = label_of(&state, *sha1);
      return UnderRollout::Decided;
    }
  }
  return UnderRollout::Release;
}

// Whether the launcher in place goes to this player, and what it gets when it does not.
CatalogResult<UnderRollout> answer_from_rollout(const CheckSources& sources,
                                                const RolloutState* state,
                                                const shared::UpdateRequest& request,
                                                const Release& release, std::string_view files_url,
                                                DecidedAnswer& answer, CheckFindings& findings) {
  if (state && state->release == release.sha1) {
    findings.rollout_percent = state->percent;
    findings.rollout_halted = state->halted;
    findings.release_label = label_of(state, release.sha1);
  }
  // A release that reached everyone has no share to work out.
  if (!state || (state->release == release.sha1 && reaches_everyone(*state)))
    return UnderRollout::Release;
  const std::string_view installed =
      request.launcher ? std::string_view(request.launcher->hash) : std::string_view();
  const int bucket = rollout_bucket(sources.client_ip, release.sha1);
  switch (answer_under_rollout(*state, release.sha1, installed, bucket)) {
    case RolloutAnswer::Release:
      return UnderRollout::Release;
    case RolloutAnswer::Current:
      answer.clear();
      return UnderRollout::Decided;
    case RolloutAnswer::Stable:
      break;
  }
  return answer_outside_the_share(sources, *state, request, release, files_url, answer, findings);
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
  const auto state = find_rollout(sources, request);
  if (!state)
    return std::unexpected(std::move(state.error()));
  if (!request.from_launcher) {
    const auto under_rollout =
        answer_from_rollout(sources, *state, request, **release, files_url, answer, findings);
    if (!under_rollout)
      return std::unexpected(std::move(under_rollout.error()));
    if (*under_rollout == UnderRollout::Decided)
      return {};
  }
  findings.offers_release = true;
  findings.offered_label = label_of(*state, (*release)->sha1);
  findings.offered = (*release)->sha1;
  answer.offer(files_url, (*release)->relative_path, (*release)->len);
  if (request.from_launcher)
    return {};
  const auto recorded =
      *state ? recorded_signature_folder(**state, (*release)->sha1) : std::nullopt;
  return offer_published_release(sources.lookup, request, **release, recorded, files_url, answer);
}

}  // namespace update_server
