#include "server/check/check_response.h"

#include <chrono>

#include "base/quoted.h"
#include "server/check/installed_versions.h"
#include "server/check/response_json.h"
#include "server/rollout/rollout_bucket.h"

namespace update_server {
namespace {

CheckOutcome outcome_of(const CheckFindings& findings, const shared::UpdateResponse& answer) {
  if (!findings.release)
    return CheckOutcome::NoRelease;
  if (answer.url.empty())
    return CheckOutcome::Current;
  return answer.patch ? CheckOutcome::PatchOffered : CheckOutcome::FullRelease;
}

// The launcher release a launcher check's answer offers, for the metrics.
std::optional<Sha1Digits> offered_launcher(const shared::UpdateRequest& request,
                                           const CheckFindings& findings,
                                           const shared::UpdateResponse& answer) {
  if (request.from_launcher || answer.url.empty() || findings.offered.empty())
    return std::nullopt;
  return Sha1Digits(findings.offered);
}

/// The note's end: the launcher and the bootstrap the check posted.
void note_installed(std::string& note, const shared::UpdateRequest& request) {
  note += " launcher=";
  note += request.launcher ? std::string_view(request.launcher->hash) : "none";
  note += " bootstrap=";
  note += request.bootstrap.hash;
}

}  // namespace

CheckAnswered respond_to_check(const CheckSources& sources, std::string_view body,
                               CheckRoom& room) {
  const auto started = std::chrono::steady_clock::now();
  CheckResponse& answered = room.response;
  answered.note.clear();
  answered.tally = {};
  ShortResponse& response = answered.response;
  const auto finish = [&](std::string_view os, CheckOutcome outcome) {
    answered.tally.check = {std::string(os), outcome, std::chrono::steady_clock::now() - started};
  };
  const shared::UpdateRequest& request = room.request;
  if (auto read = room.reader.read(body, room.request); !read) {
    answered.tally.refusal = RefusalCause::InvalidCheck;
    response = ShortResponse::refusal(400, "invalid update request: " + read.error());
    finish("", CheckOutcome::Refused);
    response.append_note(answered.note);
    return CheckAnswered::Yes;
  }
  CheckFindings findings;
  const auto decided = decide_update(sources, request, room.files_url, room.answer, &findings);
  if (!decided && decided.error().kind == CatalogError::Kind::BeingRead)
    return CheckAnswered::AskAgain;
  if (!decided) {
    answered.tally.refusal = RefusalCause::ServerError;
    response = ShortResponse::refusal(500, "release folder: " + decided.error().text);
    finish(request.os, CheckOutcome::Refused);
    response.append_note(answered.note);
    note_installed(answered.note, request);
    return CheckAnswered::Yes;
  }
  const shared::UpdateResponse& answer = room.answer.response();
  answered.tally.installed = installed_versions(sources.lookup, request, findings);
  answered.tally.installed->player = player_hash(sources.client_ip);
  answered.tally.offered = offered_launcher(request, findings, answer);
  response.status = 200;
  response.content_type = "application/json";
  if (room.written_answer != answer) {
    room.written_answer = answer;
    room.written_body.clear();
    write_update_response(room.written_body, answer);
    room.quoted_body.clear();
    shared::append_quoted(room.quoted_body, room.written_body);
  }
  response.body = room.written_body;
  finish(request.os, outcome_of(findings, answer));
  answered.note += room.quoted_body;
  // The vendor's name for the release offered, for whoever reads the log.
  if (!answer.url.empty() && !findings.offered_label.empty()) {
    answered.note += " label=";
    answered.note += findings.offered_label;
  }
  note_installed(answered.note, request);
  return CheckAnswered::Yes;
}

}  // namespace update_server
