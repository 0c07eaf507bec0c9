#include "server/check/check_response.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "server/check/installed_versions.h"
#include "server/check/posted_request.h"
#include "server/check/update_decision.h"
#include "server/metrics/server_metrics.h"

namespace update_server {
namespace {

// A Host header goes back to the client inside the answer, so only plain host text is used.
bool is_host_text(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

/// Where this request reached the server: the answer's files come from the same place.
std::string base_url(const Site& site, const CheckOrigin& origin) {
  if (site.public_url)
    return *site.public_url;
  if (is_host_text(origin.host))
    return site.scheme + "://" + std::string(origin.host);
  const bool ipv6 = origin.local_ip.find(':') != std::string_view::npos;
  const std::string address(origin.local_ip);
  return site.scheme + "://" + (ipv6 ? "[" + address + "]" : address) + ":" +
         std::to_string(origin.local_port);
}

CheckOutcome outcome_of(const CheckFindings& findings, const shared::UpdateResponse& answer) {
  if (!findings.release)
    return CheckOutcome::NoRelease;
  if (answer.url.empty())
    return CheckOutcome::Current;
  return answer.patch ? CheckOutcome::PatchOffered : CheckOutcome::FullRelease;
}

void count_installed(const Site& site, const shared::UpdateRequest& request,
                     const CheckFindings& findings, const shared::UpdateResponse& answer) {
  const InstalledVersions versions = installed_versions(*site.catalog, request, findings, answer);
  site.metrics->count_installed(request.os, InstalledFile::Launcher, versions.launcher);
  site.metrics->count_installed(request.os, InstalledFile::Bootstrap, versions.bootstrap);
  if (!request.from_launcher && findings.release) {
    site.metrics->count_rollout(
        {request.os, findings.release->sha1, findings.offers_release,
         request.launcher && request.launcher->hash == findings.release->sha1,
         findings.rollout_percent, findings.rollout_halted});
  }
}

}  // namespace

AnsweredCheck answer_check_body(const Site& site, std::string_view body,
                                const CheckOrigin& origin) {
  const auto started = std::chrono::steady_clock::now();
  const auto finish = [&](std::string_view os, CheckOutcome outcome, ShortResponse answer,
                          std::string posted) {
    // An answer that waits for a release being read is made again, and counted then.
    if (site.metrics && !unread_release_pending())
      site.metrics->count_check(os, outcome, std::chrono::steady_clock::now() - started);
    AnsweredCheck answered{std::move(answer), {}};
    answered.note = answered.answer.note() + posted;
    return answered;
  };
  const auto posted = parse_posted_request(body);
  if (!posted) {
    if (site.metrics)
      site.metrics->count_refusal(RefusalCause::InvalidCheck);
    return finish("", CheckOutcome::Refused,
                  ShortResponse::refusal(400, "invalid update request: " + posted.error()), "");
  }
  const std::string installed =
      " launcher=" + (posted->launcher ? posted->launcher->hash : std::string("none")) +
      " bootstrap=" + posted->bootstrap.hash;
  CheckFindings findings;
  const auto answer = answer_update_check({*site.catalog, site.rollouts, origin.client_ip}, *posted,
                                          base_url(site, origin), &findings);
  if (!answer) {
    if (site.metrics)
      site.metrics->count_refusal(RefusalCause::ServerError);
    return finish(posted->os, CheckOutcome::Refused,
                  ShortResponse::refusal(500, "release folder: " + answer.error()), installed);
  }
  if (site.metrics && !unread_release_pending())
    count_installed(site, *posted, findings, *answer);
  return finish(posted->os, outcome_of(findings, *answer),
                {200, "application/json", encode_update_answer(*answer)}, installed);
}

}  // namespace update_server
