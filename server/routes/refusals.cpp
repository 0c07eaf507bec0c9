#include "server/routes/refusals.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/quoted.h"
#include "server/http/response_head.h"

namespace update_server {
namespace {

constexpr std::array<std::string_view, 7> known_methods = {"GET",   "HEAD",   "POST",   "PUT",
                                                           "PATCH", "DELETE", "OPTIONS"};

RefusalCause cause_of(int status) {
  switch (status) {
    case 403:
      return RefusalCause::OutsideFolder;
    case 404:
      return RefusalCause::NotFound;
    case 405:
      return RefusalCause::MethodNotAllowed;
    case 408:
      return RefusalCause::Timeout;
    case 412:
      return RefusalCause::PreconditionFailed;
    case 413:
      return RefusalCause::TooLarge;
    case 414:
      return RefusalCause::TargetTooLong;
    case 416:
      return RefusalCause::RangeNotSatisfiable;
    case 500:
      return RefusalCause::ServerError;
    default:
      return RefusalCause::BadRequest;
  }
}

}  // namespace

void answer_with(RequestContext& context, httplib::Response& response, const ShortResponse& answer,
                 std::string note) {
  // httplib may gzip a body before its logger runs, so the note is taken here.
  context.note = std::move(note);
  set_short_response(response, answer);
}

void answer_with(RequestContext& context, httplib::Response& response,
                 const ShortResponse& answer) {
  answer_with(context, response, answer, answer.note());
}

void refuse(RequestContext& context, httplib::Response& response, int status,
            const std::string& reason, std::optional<RefusalCause> cause) {
  context.tally.refusal = cause.value_or(cause_of(status));
  answer_with(context, response, ShortResponse::refusal(status, reason));
}

std::string reason_for_status(const httplib::Request& request, int status) {
  switch (status) {
    case 404:
      return "no such path: " + shared::quoted(request.path);
    case 408:
      return "request not received in time";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    default:
      if (std::ranges::find(known_methods, request.method) == known_methods.end()) {
        return "method not supported: " + shared::quoted(request.method);
      }
      return "bad request";
  }
}

}  // namespace update_server
