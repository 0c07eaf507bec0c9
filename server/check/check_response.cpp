#include "server/check/check_response.h"

#include <chrono>
#include <string>

#include "server/check/installed_versions.h"
#include "server/check/posted_request.h"
#include "server/check/response_json.h"

namespace update_server {
namespace {

CheckOutcome outcome_of(const CheckFindings& findings, const shared::UpdateResponse& answer) {
  if (!findings.release)
    return CheckOutcome::NoRelease;
  if (answer.url.empty())
    return CheckOutcome::Current;
  return answer.patch ? CheckOutcome::PatchOffered : CheckOutcome::FullRelease;
}

// What an answered launcher check says of the rollout of the launcher in place.
std::optional<RolloutCheck> rollout_check(const shared::UpdateRequest& request,
                                          const CheckFindings& findings) {
  if (request.from_launcher || !findings.release)
    return std::nullopt;
  return RolloutCheck{request.os,
                      findings.release->sha1,
                      findings.offers_release,
                      request.launcher && request.launcher->hash == findings.release->sha1,
                      findings.rollout_percent,
                      findings.rollout_halted,
                      findings.release_label};
}

}  // namespace

std::expected<ShortResponse, AskAgain> respond_to_check(const CheckSources& sources,
                                                        std::string_view body,
                                                        std::string_view base_url,
                                                        CheckRecord record) {
  const auto started = std::chrono::steady_clock::now();
  const auto finish = [&](std::string_view os, CheckOutcome outcome, ShortResponse response,
                          std::string_view posted) {
    record.tally.check = {std::string(os), outcome, std::chrono::steady_clock::now() - started};
    record.note = response.note();
    record.note += posted;
    return response;
  };
  const auto posted = parse_posted_request(body);
  if (!posted) {
    record.tally.refusal = RefusalCause::InvalidCheck;
    return finish("", CheckOutcome::Refused,
                  ShortResponse::refusal(400, "invalid update request: " + posted.error()), "");
  }
  CheckFindings findings;
  const auto answer = decide_update(sources, *posted, base_url, &findings);
  if (!answer && answer.error().kind == CatalogError::Kind::BeingRead)
    return std::unexpected(AskAgain{});
  std::string installed =
      " launcher=" + (posted->launcher ? posted->launcher->hash : std::string("none")) +
      " bootstrap=" + posted->bootstrap.hash;
  // The vendor's name for the release offered, for whoever reads the log.
  if (answer && !answer->url.empty() && !findings.offered_label.empty())
    installed.insert(0, " label=" + findings.offered_label);
  if (!answer) {
    record.tally.refusal = RefusalCause::ServerError;
    return finish(posted->os, CheckOutcome::Refused,
                  ShortResponse::refusal(500, "release folder: " + answer.error().text), installed);
  }
  record.tally.installed = installed_versions(sources.catalog, *posted, findings, *answer);
  record.tally.rollout = rollout_check(*posted, findings);
  return finish(posted->os, outcome_of(findings, *answer),
                {200, "application/json", encode_update_response(*answer)}, installed);
}

}  // namespace update_server
