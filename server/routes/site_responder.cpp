/*
 * Answers one thread's requests for a site by one of two ways: a recognised direct check is
 * answered from the request's bytes, anything else by the router. Both fill the same context_,
 * which is reset for each request and whose tally goes to the site's metrics afterwards. The
 * context holds pointers into this object, so the responder is built in place on the heap and
 * stays there.
 */
#include "server/routes/site_responder.h"

#include "server/metrics/server_metrics.h"
#include "server/routes/direct_check.h"
#include "server/routes/routes.h"
#include "server/routes/service_routes.h"

namespace update_server {
namespace {

class SiteResponder final : public Responder {
 public:
  SiteResponder(const Site& site, SiteAnswers answers, const ConnectionLimits& limits,
                LogLines& log)
      : site_(site), answers_(answers), limits_(limits), log_(log) {
    if (site.folder)
      folder_.emplace(*site.folder);
    context_.check_room = &check_room_;
    context_.folder = folder_ ? &*folder_ : nullptr;
    if (answers == SiteAnswers::Players) {
      install_routes(router_, site, context_, log);
    } else {
      install_service_routes(router_, site, context_);
    }
    // What httplib announces in Keep-Alive; the connections keep to it.
    router_.set_keep_alive_max_count(limits.requests_per_connection);
    // Whole seconds, rounded down: an idle time of 1.5 s is announced as 1.
    router_.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits.idle_time).count());
  }

  AfterAnswer answer(const ReceivedRequest& request, SendQueue& answer) override {
    context_.reset();
    context_.socket = request.socket;
    const AfterAnswer after = respond(request, answer);
    // The same request comes back after AskAgain; counting it now would count it twice.
    if (after != AfterAnswer::AskAgain && site_.metrics)
      site_.metrics->count(context_.tally);
    return after;
  }

  void refused(int status) override {
    if (!site_.metrics)
      return;
    // A tally of its own, since context_ may still hold an earlier request's figures.
    RequestTally tally;
    tally.status = status;
    site_.metrics->count(tally);
  }

 private:
  AfterAnswer respond(const ReceivedRequest& request, SendQueue& answer) {
    if (answers_ == SiteAnswers::Players) {
      if (const auto check = read_direct_check(request.bytes))
        return answer_direct_check(site_, *check, request, limits_, answer, context_, log_);
    }
    const bool close = router_.answer(request, answer, context_);
    // Asking again outranks the router's wish to close.
    if (context_.ask_again)
      return AfterAnswer::AskAgain;
    return close ? AfterAnswer::Close : AfterAnswer::KeepOpen;
  }

  const Site& site_;
  const SiteAnswers answers_;
  const ConnectionLimits& limits_;
  LogLines& log_;
  // This thread's own, for its checks.
  CheckRoom check_room_;
  // Declared before context_, which points into it, and so destroyed after it.
  std::optional<FolderWatch::Reader> folder_;
  // The request being answered; the routes installed on router_ answer into it.
  RequestContext context_;
  Router router_;
};

}  // namespace

std::unique_ptr<Responder> make_site_responder(const Site& site, SiteAnswers answers,
                                               const ConnectionLimits& limits, LogLines& log) {
  return std::make_unique<SiteResponder>(site, answers, limits, log);
}

}  // namespace update_server
