#include "server/check/update_decision.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "server/check/published_offer.h"
#include "server/rollout/rollout_bucket.h"

namespace update_server {
namespace {

// Whether the launcher in place goes to this player, and what it gets when it does not.
std::expected<std::optional<shared::UpdateResponse>, std::string> answer_from_rollout(
    const CheckSources& sources, const shared::UpdateRequest& request, const Release& release,
    std::string_view files_url, CheckFindings& findings) {
  if (!sources.rollouts)
    return std::nullopt;
  const auto state = sources.rollouts->find(request.os);
  if (!state)
    return std::unexpected(state.error());
  if (*state && (*state)->release == release.sha1) {
    findings.rollout_percent = (*state)->percent;
    findings.rollout_halted = (*state)->halted;
  }
  // A release that reached everyone has no share to work out.
  if (!*state || ((*state)->release == release.sha1 && reaches_everyone(**state)))
    return std::nullopt;
  const std::string_view installed =
      request.launcher ? std::string_view(request.launcher->hash) : std::string_view();
  const int bucket = rollout_bucket(sources.client_ip, release.sha1);
  switch (answer_under_rollout(**state, release.sha1, installed, bucket)) {
    case RolloutAnswer::Release:
      return std::nullopt;
    case RolloutAnswer::Current:
      return shared::UpdateResponse{};
    case RolloutAnswer::Stable:
      break;
  }
  if ((*state)->stable.empty() || installed == (*state)->stable)
    return shared::UpdateResponse{};
  // Without the stable release's own files the player keeps what it has.
  return offer_stable_release(sources.catalog, request, release, (*state)->stable,
                              (*state)->stable_signature_folder, files_url)
      .value_or(shared::UpdateResponse{});
}

}  // namespace

std::expected<shared::UpdateResponse, std::string> answer_update_check(
    const CheckSources& sources, const shared::UpdateRequest& request, std::string_view base_url,
    CheckFindings* findings_wanted) {
  CheckFindings unwanted;
  CheckFindings& findings = findings_wanted ? *findings_wanted : unwanted;
  ReleaseCatalog& catalog = sources.catalog;
  const auto& installed =
      request.from_launcher ? std::optional(request.bootstrap) : request.launcher;
  auto release = catalog.find_release(request.os, request.from_launcher ? "bootstrap" : "launcher");
  if (!release)
    return std::unexpected(release.error());
  findings.release = *release;
  if (!*release || (installed && installed->hash == (*release)->sha1)) {
    return shared::UpdateResponse{};
  }
  const std::string files_url = std::string(base_url) + std::string(releases_path);
  if (!request.from_launcher) {
    auto under_rollout = answer_from_rollout(sources, request, **release, files_url, findings);
    if (!under_rollout)
      return std::unexpected(under_rollout.error());
    if (*under_rollout)
      return std::move(**under_rollout);
  }
  findings.offers_release = true;
  shared::UpdateResponse answer{files_url + (*release)->relative_path, (*release)->len};
  if (!request.from_launcher)
    offer_published_release(catalog, request, **release, files_url, answer);
  return answer;
}

std::string encode_update_answer(const shared::UpdateResponse& answer) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const auto member = [&writer](const char* key, const std::string& text) {
    writer.Key(key);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  };
  writer.StartObject();
  member("url", answer.url);
  writer.Key("len");
  writer.Uint64(answer.len);
  if (answer.patch) {
    writer.Key("patch");
    writer.StartObject();
    member("url", answer.patch->url);
    writer.Key("len");
    writer.Uint64(answer.patch->len);
    member("from", answer.patch->from);
    member("sha1", answer.patch->sha1);
    writer.EndObject();
  }
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace update_server
