#include "server/cli/serve.h"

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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/system.h"
#include "platform/processors.h"
#include "server/catalog/folder_watch.h"
#include "server/catalog/release_catalog.h"
#include "server/catalog/release_summary.h"
#include "server/folder/release_folder.h"
#include "server/folder/release_layout.h"
#include "server/metrics/server_metrics.h"
#include "server/net/client_gate.h"
#include "server/net/connection_server.h"
#include "server/net/listening_socket.h"
#include "server/net/tls_files.h"
#include "server/rollout/rollout_file.h"
#include "server/routes/site_responder.h"

namespace update_server {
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

/// httplib's TLS setup of the certificate and key, whose context the HTTPS port's
/// connections use; the key-exchange groups the options name.
std::expected<std::unique_ptr<httplib::SSLServer>, std::string> tls_setup(
    const ServerOptions& options) {
  if (auto usable = check_tls_files(options.cert_file, options.key_file); !usable)
    return std::unexpected(usable.error());
  auto tls =
      std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
  if (!tls->is_valid()) {
    return std::unexpected("cannot use the certificate \"" + options.cert_file +
                           "\" with the key \"" + options.key_file + "\"");
  }
  if (SSL_CTX_set1_groups_list(tls->ssl_context(), options.tls_groups.c_str()) != 1) {
    ERR_clear_error();
    return std::unexpected(
        "--tls-groups \"" + options.tls_groups +
        "\" is not a list of key-exchange groups that OpenSSL knows, each named once "
        "and joined by \":\", such as \"X25519:P-256:P-384\"");
  }
  return tls;
}

/// What the players' two ports and the metrics' own listener answer from.
struct Sites {
  Site https;
  Site http;
  Site metrics;
};

Sites sites_of(const ServerOptions& options, ReleaseCatalog& catalog, RolloutStates& rollouts,
               FolderWatch& folder, ServerMetrics& metrics, ClientGate& clients) {
  const CachePolicy cache{options.mutable_max_age};
  const bool metrics_here = !options.metrics_listen;
  return {{&catalog, &rollouts, "https", options.public_url, cache, &metrics, metrics_here,
           &clients, &folder},
          {&catalog, &rollouts, "http", options.public_url, cache, &metrics, metrics_here, &clients,
           &folder},
          {&catalog, &rollouts, "http", std::nullopt, cache, &metrics, true, nullptr, &folder}};
}

Endpoint endpoint_of(const Site& site, SiteAnswers answers, const ConnectionLimits& limits) {
  return {site.scheme, [&site, answers, &limits](LogLines& log) {
            return make_site_responder(site, answers, limits, log);
          }};
}

/// The listening sockets, bound before anything is served: a port in use stops the start.
struct Sockets {
  ListeningSocket https;
  ListeningSocket http;
  std::optional<ListeningSocket> metrics;
};

std::expected<Sockets, std::string> listen_all(const ServerOptions& options) {
  auto https = listen_on(options.bind_address, options.https_port);
  if (!https)
    return std::unexpected(https.error());
  auto http = listen_on(options.bind_address, options.http_port);
  if (!http)
    return std::unexpected(http.error());
  Sockets sockets{std::move(*https), std::move(*http), std::nullopt};
  if (options.metrics_listen) {
    auto metrics = listen_on(options.metrics_listen->first, options.metrics_listen->second);
    if (!metrics)
      return std::unexpected(metrics.error());
    sockets.metrics = std::move(*metrics);
  }
  return sockets;
}

// The vendor's name of each platform's release in place, where its rollout's state gives one.
void add_labels(ReleaseCatalog& catalog, RolloutStates& rollouts,
                std::vector<std::string>& summary) {
  for (const std::string_view os : platform_names) {
    const auto sha1 = catalog.last_read_sha1(std::string(os) + "/launcher");
    const auto state = rollouts.find(os);
    if (!sha1 || !state || !*state || (*state)->release != *sha1)
      continue;
    if (const auto label = (*state)->labels.find(*sha1); label != (*state)->labels.end())
      summary.push_back(std::string(os) + ": the launcher in place is " + label->second + " (" +
                        *sha1 + ")");
  }
}

void announce(const ServerOptions& options, const ReleaseFolder& folder, const Sockets& sockets,
              const std::vector<std::string>& summary, const FolderWatch& watch) {
  const std::string host = url_host(options.bind_address);
  std::fprintf(stderr, "update-server: serving %s\n", folder.root().c_str());
  for (const std::string& line : summary)
    std::fprintf(stderr, "update-server: %s\n", line.c_str());
  if (const auto why = watch.files_because()) {
    std::fprintf(stderr, "update-server: checks look at the release files each time: %s\n",
                 why->c_str());
  } else {
    std::fprintf(stderr,
                 "update-server: checks are answered from the folder as last read; it is read "
                 "anew at each change\n");
  }
  // Before the listening lines, which say that the server is ready.
  if (sockets.metrics) {
    std::fprintf(stderr, "update-server: metrics on http://%s:%d/metrics\n",
                 url_host(options.metrics_listen->first).c_str(), sockets.metrics->port);
  }
  std::fprintf(stderr, "update-server: listening on https://%s:%d\n", host.c_str(),
               sockets.https.port);
  std::fprintf(stderr, "update-server: listening on http://%s:%d\n", host.c_str(),
               sockets.http.port);
}

/// The stop signals, blocked in this thread and so in every thread started after it: they
/// reach only the sigwait of wait_for_stop.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

int wait_for_stop(const sigset_t& stop_signals, ConnectionServer& server) {
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (!server.stop(stop_grace)) {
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

ConnectionLimits limits_of(const ServerOptions& options) {
  ConnectionLimits limits;
  limits.request_time = options.read_timeout;
  limits.connections_per_address = options.connections_per_address;
  limits.ipv6_prefix_length = options.ipv6_prefix_length;
  return limits;
}

}  // namespace

int serve(const ServerOptions& options) {
  const auto folder = ReleaseFolder::open(options.folder);
  if (!folder)
    return fail(folder.error());
  ReleaseCatalog catalog(*folder);
  catalog.read_published_releases();
  RolloutStates rollouts(folder->root());
  // A client that goes away mid-answer must not end the server.
  shared::sys::ignore_sigpipe();
  const sigset_t stop_signals = block_stop_signals();
  // Its thread, like the serving ones, starts with the stop signals blocked; its first view is
  // read here, before anything is served.
  FolderWatch watch(catalog, rollouts);

  ConnectionLimits limits = limits_of(options);
  auto tls = tls_setup(options);
  if (!tls)
    return fail(tls.error());
  ServerMetrics metrics;
  ClientGate clients(limits.connections_per_address, limits.ipv6_prefix_length,
                     options.trusted_proxies);
  const Sites sites = sites_of(options, catalog, rollouts, watch, metrics, clients);
  auto sockets = listen_all(options);
  if (!sockets)
    return fail(sockets.error());
  raise_open_file_limit();
  const std::size_t threads = platform::usable_processors();
  const std::size_t allowed = connections_the_descriptors_allow(threads);
  limits.max_connections = allowed == 0
                               ? options.max_connections.value_or(0)
                               : std::min(options.max_connections.value_or(allowed), allowed);

  std::vector<Listener> listeners;
  listeners.push_back({std::move(sockets->https.socket), (*tls)->ssl_context(),
                       endpoint_of(sites.https, SiteAnswers::Players, limits)});
  listeners.push_back({std::move(sockets->http.socket), nullptr,
                       endpoint_of(sites.http, SiteAnswers::Players, limits)});
  if (sockets->metrics) {
    listeners.push_back({std::move(sockets->metrics->socket), nullptr,
                         endpoint_of(sites.metrics, SiteAnswers::Service, limits)});
  }
  // The work is short steps that never wait on a client: a thread for each processor.
  auto server = ConnectionServer::create(std::move(listeners), limits, threads, &clients);
  if (!server)
    return fail("cannot wait for connections: " + server.error().reason());
  auto summary = release_summary(catalog);
  add_labels(catalog, rollouts, summary);
  // From here on, requests meet files whose SHA-1 is not yet known: a large one would hold
  // its serving thread, and every connection on it, for as long as it takes to read.
  catalog.read_new_versions_aside();
  (*server)->start();
  announce(options, *folder, *sockets, summary, watch);
  return wait_for_stop(stop_signals, **server);
}

}  // namespace update_server
