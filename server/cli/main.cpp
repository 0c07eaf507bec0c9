// The reference update server: HTTPS on the primary port, plain HTTP on the fallback port,
// both answering from one release folder.
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/system.h"
#include "platform/processors.h"
#include "server/catalog/release_catalog.h"
#include "server/catalog/release_summary.h"
#include "server/cli/publish_command.h"
#include "server/cli/rollout_command.h"
#include "server/cli/server_options.h"
#include "server/folder/release_folder.h"
#include "server/metrics/server_metrics.h"
#include "server/net/connection_server.h"
#include "server/net/listening_socket.h"
#include "server/net/tls_files.h"
#include "server/routes/direct_check.h"
#include "server/routes/router.h"
#include "server/routes/routes.h"
#include "server/routes/service_routes.h"

namespace {

// What a serving thread may take to finish its turn once the server is told to stop.
constexpr std::chrono::seconds stop_grace{5};

int fail(const std::string& message) {
  std::fprintf(stderr, "update-server: %s\n", message.c_str());
  return 1;
}

/// Every waiting client holds a descriptor: as many as the system lets this process open.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  // macOS refuses a soft limit beyond its per-process maximum, which the hard limit may be.
  for (const rlim_t wanted : {limit.rlim_max, rlim_t{1} << 20, rlim_t{10240}}) {
    if (wanted <= limit.rlim_cur || wanted > limit.rlim_max)
      continue;
    const rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      return;
  }
}

/// The most connections that the descriptors the process may open leave room for, well under
/// their number: each connection may hold a release file open beside its socket, and the
/// server needs some of its own (listeners, pollers, the files it reads).
std::size_t connections_the_descriptors_allow(std::size_t threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 0;
  const rlim_t reserved = 64 + 2 * threads;
  return limit.rlim_cur > reserved + 2 ? static_cast<std::size_t>((limit.rlim_cur - reserved) / 2)
                                       : 1;
}

/// What httplib announces in Keep-Alive; the connections keep to it.
void announce_limits(httplib::Server& server, const update_server::ConnectionLimits& limits) {
  server.set_keep_alive_max_count(limits.requests_per_connection);
  server.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idle_time).count());
}

/// A listener's answers: update checks of the plain form straight from their bytes, every
/// other request through httplib's routes.
template <class Router>
update_server::Endpoint endpoint_of(Router& router, const update_server::Site& site,
                                    const update_server::ConnectionLimits& limits) {
  return {site.scheme, [&router, &site, &limits](const update_server::ReceivedRequest& request,
                                                 update_server::SendQueue& answer) {
            const auto check = update_server::read_direct_check(request.bytes);
            const bool close =
                check ? update_server::answer_direct_check(site, *check, request, limits, answer)
                      : router.answer(request, answer);
            // The answer needs a release file that a helper thread is still reading.
            if (update_server::take_unread_release())
              return update_server::AfterAnswer::AskAgain;
            return close ? update_server::AfterAnswer::Close : update_server::AfterAnswer::KeepOpen;
          }};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "publish")
    return update_server::run_publish_command(std::span(args).subspan(1));
  if (!args.empty() && args.front() == "rollout")
    return update_server::run_rollout_command(std::span(args).subspan(1));
  if (!args.empty() && args.front() == "prune")
    return update_server::run_prune_command(std::span(args).subspan(1));
  const auto command = update_server::parse_server_options(args);
  if (!command) {
    std::fprintf(stderr, "update-server: %s\nTry 'update-server --help'.\n",
                 command.error().c_str());
    return 2;
  }
  if (std::holds_alternative<update_server::HelpRequest>(*command)) {
    std::fwrite(update_server::usage_text.data(), 1, update_server::usage_text.size(), stdout);
    return 0;
  }
  const auto& options = std::get<update_server::ServerOptions>(*command);

  const auto folder = update_server::ReleaseFolder::open(options.folder);
  if (!folder)
    return fail(folder.error());
  update_server::ReleaseCatalog catalog(*folder);
  catalog.read_published_releases();
  update_server::RolloutStates rollouts(folder->root());

  // A client that goes away mid-answer must not end the server.
  shared::sys::ignore_sigpipe();
  // The listener threads inherit this mask, so the stop signals reach only sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  update_server::ConnectionLimits limits;
  limits.request_time = options.read_timeout;
  limits.connections_per_address = options.connections_per_address;
  limits.ipv6_prefix_length = options.ipv6_prefix_length;
  if (auto usable = update_server::check_tls_files(options.cert_file, options.key_file); !usable)
    return fail(usable.error());
  update_server::Router<httplib::SSLServer> https(options.cert_file.c_str(),
                                                  options.key_file.c_str());
  if (!https.is_valid()) {
    return fail("cannot use the certificate \"" + options.cert_file + "\" with the key \"" +
                options.key_file + "\"");
  }
  if (SSL_CTX_set1_groups_list(https.ssl_context(), options.tls_groups.c_str()) != 1) {
    ERR_clear_error();
    return fail("--tls-groups \"" + options.tls_groups +
                "\" is not a list of key-exchange groups that OpenSSL knows, each named once "
                "and joined by \":\", such as \"X25519:P-256:P-384\"");
  }
  update_server::Router<httplib::Server> http;
  const update_server::CachePolicy cache{options.mutable_max_age};
  update_server::ServerMetrics metrics;
  update_server::ClientGate clients(limits.connections_per_address, limits.ipv6_prefix_length,
                                    options.trusted_proxies);
  const bool metrics_here = !options.metrics_listen;
  const update_server::Site https_site{&catalog, &rollouts, "https",      options.public_url,
                                       cache,    &metrics,  metrics_here, &clients};
  const update_server::Site http_site{&catalog, &rollouts, "http",       options.public_url,
                                      cache,    &metrics,  metrics_here, &clients};
  const update_server::Site metrics_site{&catalog, &rollouts, "http", std::nullopt,
                                         cache,    &metrics,  true};
  update_server::Router<httplib::Server> metrics_router;
  update_server::install_service_routes(metrics_router, metrics_site);
  update_server::install_routes(https, https_site);
  update_server::install_routes(http, http_site);
  announce_limits(https, limits);
  announce_limits(http, limits);

  auto https_socket = update_server::listen_on(options.bind_address, options.https_port);
  if (!https_socket)
    return fail(https_socket.error());
  auto http_socket = update_server::listen_on(options.bind_address, options.http_port);
  if (!http_socket)
    return fail(http_socket.error());
  std::optional<update_server::ListeningSocket> metrics_socket;
  if (options.metrics_listen) {
    auto listening =
        update_server::listen_on(options.metrics_listen->first, options.metrics_listen->second);
    if (!listening)
      return fail(listening.error());
    metrics_socket = std::move(*listening);
  }
  raise_open_file_limit();
  const std::size_t threads = platform::usable_processors();
  const std::size_t allowed = connections_the_descriptors_allow(threads);
  limits.max_connections = allowed == 0
                               ? options.max_connections.value_or(0)
                               : std::min(options.max_connections.value_or(allowed), allowed);

  std::vector<update_server::Listener> listeners;
  listeners.push_back({std::move(https_socket->socket), https.ssl_context(),
                       endpoint_of(https, https_site, limits)});
  listeners.push_back(
      {std::move(http_socket->socket), nullptr, endpoint_of(http, http_site, limits)});
  if (metrics_socket) {
    listeners.push_back(
        {std::move(metrics_socket->socket), nullptr,
         update_server::Endpoint{"http", [&metrics_router](const auto& request, auto& answer) {
                                   return metrics_router.answer(request, answer)
                                              ? update_server::AfterAnswer::Close
                                              : update_server::AfterAnswer::KeepOpen;
                                 }}});
  }
  // The work is short steps that never wait on a client: a thread for each processor.
  auto server =
      update_server::ConnectionServer::create(std::move(listeners), limits, threads, &clients);
  if (!server)
    return fail("cannot wait for connections: " + server.error().describe());
  const auto summary = update_server::release_summary(catalog);
  // From here on, requests meet files whose SHA-1 is not yet known: a large one would hold
  // its serving thread, and every connection on it, for as long as it takes to read.
  catalog.read_new_versions_aside();
  (*server)->start();

  const std::string host = update_server::url_host(options.bind_address);
  std::fprintf(stderr, "update-server: serving %s\n", folder->root().c_str());
  for (const std::string& line : summary)
    std::fprintf(stderr, "update-server: %s\n", line.c_str());
  // Before the listening lines, which say that the server is ready.
  if (metrics_socket) {
    std::fprintf(stderr, "update-server: metrics on http://%s:%d/metrics\n",
                 update_server::url_host(options.metrics_listen->first).c_str(),
                 metrics_socket->port);
  }
  std::fprintf(stderr, "update-server: listening on https://%s:%d\n", host.c_str(),
               https_socket->port);
  std::fprintf(stderr, "update-server: listening on http://%s:%d\n", host.c_str(),
               http_socket->port);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (!(*server)->stop(stop_grace)) {
    // The busy thread still uses the server, the routes and the catalog: the process ends
    // without destroying them.
    std::fprintf(stderr, "update-server: stopped; a serving thread was still busy after %lld s\n",
                 static_cast<long long>(stop_grace.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fprintf(stderr, "update-server: stopped\n");
  return 0;
}
