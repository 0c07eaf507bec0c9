#include "server/check/update_decision.h"

#include "server/check/published_offer.h"
#include "server/folder/release_layout.h"
#include "server/rollout/rollout_bucket.h"

namespace update_server {
namespace {

using RolloutFound = std::shared_ptr<const RolloutState>;

// The platform's rollout state, if the check is answered under rollouts and it has one.
CatalogResult<RolloutFound> find_rollout(const CheckSources& sources,
                                         const shared::UpdateRequest& request) {
  if (!sources.rollouts || request.from_launcher)
    return nullptr;
  auto state = sources.rollouts->find(request.os);
  if (!state)
    return std::unexpected(CatalogError{CatalogError::Kind::Unreadable, state.error()});
  return std::move(*state);
}

// The label the state gives the release (none: no state, or no label).
std::string label_of(const RolloutState* state, std::string_view sha1) {
  if (!state)
    return {};
  const auto found = state->labels.find(sha1);
  return found == state->labels.end() ? std::string() : found->second;
}

// What a player outside the share who holds none of the rollout's releases gets: the stable
// release; where there is none to offer (a first release, the stable one published again, its
// copy gone), the newest release there is, so that a player without a launcher, or with one
// the folder cannot vouch for, always has one to start. Between a publish's renames that is
// the release the state is about; else (nothing: the release in place).
CatalogResult<std::optional<shared::UpdateResponse>> answer_outside_the_share(
    const CheckSources& sources, const RolloutState& state, const shared::UpdateRequest& request,
    const Release& release, std::string_view files_url, CheckFindings& findings) {
  const std::string_view installed =
      request.launcher ? std::string_view(request.launcher->hash) : std::string_view();
  if (!state.stable.empty() && installed == state.stable)
    return shared::UpdateResponse{};
  const std::pair<const std::string*, const std::string*> offers[] = {
      {&state.stable, &state.stable_signature_folder},
      {&state.release, &state.release_signature_folder}};
  for (const auto& [sha1, folder] : offers) {
    if (sha1->empty() || folder->empty() || *sha1 == release.sha1)
      continue;
    auto offered =
        offer_release_by_folder(sources.catalog, request, release, *sha1, *folder, files_url);
    if (!offered)
      return std::unexpected(std::move(offered.error()));
    if (*offered) {
      findings.offered_label = label_of(&state, *sha1);
      return std::move(*offered);
    }
  }
  return std::nullopt;
}

// Whether the launcher in place goes to this player, and what it gets when it does not.
CatalogResult<std::optional<shared::UpdateResponse>> answer_from_rollout(
    const CheckSources& sources, const RolloutFound& state, const shared::UpdateRequest& request,
    const Release& release, std::string_view files_url, CheckFindings& findings) {
  if (state && state->release == release.sha1) {
    findings.rollout_percent = state->percent;
    findings.rollout_halted = state->halted;
    findings.release_label = label_of(state.get(), release.sha1);
  }
  // A release that reached everyone has no share to work out.
  if (!state || (state->release == release.sha1 && reaches_everyone(*state)))
    return std::nullopt;
  const std::string_view installed =
      request.launcher ? std::string_view(request.launcher->hash) : std::string_view();
  const int bucket = rollout_bucket(sources.client_ip, release.sha1);
  switch (answer_under_rollout(*state, release.sha1, installed, bucket)) {
    case RolloutAnswer::Release:
      return std::nullopt;
    case RolloutAnswer::Current:
      return shared::UpdateResponse{};
    case RolloutAnswer::Stable:
      break;
  }
  return answer_outside_the_share(sources, *state, request, release, files_url, findings);
}

}  // namespace

CatalogResult<shared::UpdateResponse> decide_update(const CheckSources& sources,
                                                    const shared::UpdateRequest& request,
                                                    std::string_view base_url,
                                                    CheckFindings* findings_wanted) {
  CheckFindings unwanted;
  CheckFindings& findings = findings_wanted ? *findings_wanted : unwanted;
  ReleaseCatalog& catalog = sources.catalog;
  const auto& installed =
      request.from_launcher ? std::optional(request.bootstrap) : request.launcher;
  auto release = catalog.find_release(request.os, request.from_launcher ? "bootstrap" : "launcher");
  if (!release)
    return std::unexpected(std::move(release.error()));
  findings.release = *release;
  if (!*release || (installed && installed->hash == (*release)->sha1)) {
    return shared::UpdateResponse{};
  }
  const std::string files_url = std::string(base_url) + std::string(releases_path);
  const auto state = find_rollout(sources, request);
  if (!state)
    return std::unexpected(std::move(state.error()));
  if (!request.from_launcher) {
    auto under_rollout =
        answer_from_rollout(sources, *state, request, **release, files_url, findings);
    if (!under_rollout)
      return std::unexpected(std::move(under_rollout.error()));
    if (*under_rollout)
      return std::move(**under_rollout);
  }
  findings.offers_release = true;
  findings.offered_label = label_of(state->get(), (*release)->sha1);
  shared::UpdateResponse answer{files_url + (*release)->relative_path, (*release)->len};
  if (!request.from_launcher) {
    const auto recorded =
        *state ? recorded_signature_folder(**state, (*release)->sha1) : std::nullopt;
    if (auto offered =
            offer_published_release(catalog, request, **release, recorded, files_url, answer);
        !offered)
      return std::unexpected(std::move(offered.error()));
  }
  return answer;
}

}  // namespace update_server
