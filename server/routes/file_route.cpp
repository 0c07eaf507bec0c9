#include "server/routes/file_route.h"

#include <memory>
#include <string>

#include "server/http/byte_ranges.h"
#include "server/http/cache_policy.h"
#include "server/http/conditional_request.h"
#include "server/http/http_date.h"
#include "server/routes/refusals.h"
#include "server/routes/request_fields.h"

namespace update_server {
namespace {

int status_for(Refusal::Reason reason) {
  switch (reason) {
    case Refusal::Reason::InvalidPath:
      return 400;
    case Refusal::Reason::Outside:
      return 403;
    case Refusal::Reason::NotFound:
      return 404;
    case Refusal::Reason::Unreadable:
    case Refusal::Reason::BeingRead:
      return 500;
  }
  return 404;
}

/// The request's conditional fields. httplib keeps each field line apart: the lines of a list
/// field make one list, a date field given twice is no date.
ConditionalFields conditional_fields(const httplib::Request& request) {
  return {request.method,
          joined_field(request, "If-Match"),
          joined_field(request, "If-None-Match"),
          single_field(request, "If-Modified-Since"),
          single_field(request, "If-Unmodified-Since"),
          single_field(request, "If-Range")};
}

std::string cache_control_of(const Site& site, const Release& release) {
  return cache_control(site.cache, file_role(release.relative_path, release.sha1).content_named);
}

/// 304: the client's copy is this version. The validators and the cache's lifetime, no body;
/// the length is the one the whole file would have.
void answer_not_modified(const Site& site, RequestContext& context, const Release& release,
                         httplib::Response& response) {
  context.note = "not modified";
  context.tally.file = {file_role(release.relative_path, release.sha1).kind, 0, true};
  response.status = 304;
  response.set_header("Date", http_date_now());
  response.set_header("Cache-Control", cache_control_of(site, release));
  response.set_header("Content-Length", std::to_string(release.len));
}

/// The bytes the answer's body holds: the whole file, or the ranges given.
std::uint64_t body_bytes(const Release& release, const httplib::Ranges& ranges) {
  if (ranges.empty())
    return release.len;
  std::uint64_t bytes = 0;
  for (const auto& [first, last] : ranges)
    bytes += static_cast<std::uint64_t>(last - first + 1);
  return bytes;
}

/// What the log line says was sent: the size, and the ranges where there are some.
std::string file_note(const Release& release, const httplib::Ranges& ranges) {
  std::string note = std::to_string(release.len) + " bytes";
  if (ranges.empty())
    return note;
  std::string pieces;
  for (const auto& [first, last] : ranges) {
    if (!pieces.empty())
      pieces += ',';
    pieces += std::to_string(first) + "-" + std::to_string(last);
  }
  return "bytes " + pieces + " of " + note;
}

/// The file's bytes, or the ranges of them asked for, as the answer's body.
void send_file(const Site& site, RequestContext& context, const httplib::Request& request,
               httplib::Response& response, OpenedRelease& opened) {
  const Release& release = opened.release;
  const httplib::Ranges& ranges = request.ranges;
  context.note = file_note(release, ranges);
  context.tally.file = {file_role(release.relative_path, release.sha1).kind,
                        request.method == "HEAD" ? 0 : body_bytes(release, ranges), false};
  response.set_header("Date", http_date_now());
  response.set_header("Cache-Control", cache_control_of(site, release));
  // httplib takes a provider of no length for one whose length is unknown, and calls it until
  // it says it is done: an empty file has an empty body instead.
  if (release.len == 0)
    return response.set_content("", "application/octet-stream");
  const auto file = std::make_shared<const shared::sys::FileDescriptor>(std::move(opened.file));
  RequestStream* stream = context.stream;
  response.set_content_provider(
      release.len, "application/octet-stream",
      [file, stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return stream->send_file_piece(file, offset, length, sink);
      });
}

}  // namespace

void serve_file(const Site& site, RequestContext& context, const httplib::Request& request,
                httplib::Response& response) {
  auto opened = site.catalog->open_release(request.matches[1].str());
  if (!opened && opened.error().reason == Refusal::Reason::BeingRead) {
    context.ask_again = true;
    return;
  }
  if (!opened) {
    const Refusal::Reason reason = opened.error().reason;
    return refuse(context, response, status_for(reason), opened.error().text,
                  reason == Refusal::Reason::InvalidPath ? std::optional(RefusalCause::InvalidPath)
                                                         : std::nullopt);
  }
  const Release& release = opened->release;
  // The tag is the content's hash: strong, and the same on every server that has the file.
  const std::string etag = "\"" + release.sha1 + "\"";
  const Validators validators{etag, release.modified.seconds, release.modified.nanoseconds};
  const ConditionalFields conditions = conditional_fields(request);
  response.set_header("ETag", etag);
  response.set_header("Last-Modified", http_date(release.modified));
  response.set_header("Accept-Ranges", "bytes");
  // httplib sends the ranges of its own, non-const request after the handler: they are set
  // here to what this answer can give.
  auto& ranges = const_cast<httplib::Request&>(request).ranges;
  const Precondition precondition = evaluate_preconditions(conditions, validators);
  if (precondition != Precondition::Proceed)
    ranges.clear();
  if (precondition == Precondition::Failed)
    return refuse(context, response, 412, "precondition failed: the file's tag is " + etag);
  if (precondition == Precondition::NotModified)
    return answer_not_modified(site, context, release, response);
  // A client whose If-Range names another version holds part of that one: it gets the whole
  // of this version.
  const RangePlan plan =
      range_applies(conditions, validators) ? plan_ranges(ranges, release.len) : RangePlan{};
  ranges = plan.parts;
  if (plan.kind == RangePlan::Kind::Unsatisfiable) {
    response.set_header("Content-Range", "bytes */" + std::to_string(release.len));
    return refuse(context, response, 416,
                  "range not satisfiable: the file has " + std::to_string(release.len) + " bytes");
  }
  send_file(site, context, request, response, *opened);
}

}  // namespace update_server
