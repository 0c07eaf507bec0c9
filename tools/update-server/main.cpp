// The reference update server: HTTPS on the primary port, plain HTTP on the fallback port,
// both answering from one release folder.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "limited_server.h"
#include "publish_command.h"
#include "release_catalog.h"
#include "release_folder.h"
#include "routes.h"
#include "server_options.h"
#include "shared/system.h"

namespace {

std::string url_host(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

/// Binds the listener and returns the port it got (port 0 asks for any free one).
std::expected<int, std::string> bind_listener(httplib::Server& server, const std::string& address,
                                              int port) {
  // Address reuse lets a restarted server bind at once; port sharing, which httplib would
  // also allow, would let a second server split the requests with the first unnoticed.
  server.set_socket_options([](socket_t socket) {
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  errno = 0;
  const int bound = port == 0 ? server.bind_to_any_port(address)
                              : (server.bind_to_port(address, port) ? port : -1);
  if (bound < 0) {
    return std::unexpected("cannot listen on " + url_host(address) + ":" + std::to_string(port) +
                           (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
  }
  return bound;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "update-server: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "publish")
    return update_server::run_publish_command(std::span(args).subspan(1));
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
  update_server::LimitedSslServer https(options.cert_file.c_str(), options.key_file.c_str(),
                                        limits);
  if (!https.is_valid()) {
    return fail("cannot use the certificate \"" + options.cert_file + "\" with the key \"" +
                options.key_file + "\"");
  }
  update_server::LimitedServer http(limits);
  const update_server::Site https_site{&catalog, "https", options.public_url};
  const update_server::Site http_site{&catalog, "http", options.public_url};
  update_server::install_routes(https, https_site);
  update_server::install_routes(http, http_site);

  const auto https_port = bind_listener(https, options.bind_address, options.https_port);
  if (!https_port)
    return fail(https_port.error());
  const auto http_port = bind_listener(http, options.bind_address, options.http_port);
  if (!http_port)
    return fail(http_port.error());
  https.widen_backlog();
  http.widen_backlog();

  std::atomic<bool> stopping = false;
  std::atomic<bool> listener_failed = false;
  std::atomic<int> listeners_ended = 0;
  const auto run = [&](httplib::Server& server) {
    if (!server.listen_after_bind() && !stopping) {
      listener_failed = true;
      ::kill(::getpid(), SIGTERM);
    }
    ++listeners_ended;
  };
  std::thread https_thread(run, std::ref(https));
  std::thread http_thread(run, std::ref(static_cast<httplib::Server&>(http)));
  // httplib's stop does nothing to a listener that has not started its loop yet, so a stop
  // signal is taken only once both run (it waits, blocked, until then).
  while ((!https.is_running() || !http.is_running()) && listeners_ended == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::string host = url_host(options.bind_address);
  std::fprintf(stderr, "update-server: serving %s\n", folder->root().c_str());
  std::fprintf(stderr, "update-server: listening on https://%s:%d\n", host.c_str(), *https_port);
  std::fprintf(stderr, "update-server: listening on http://%s:%d\n", host.c_str(), *http_port);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  stopping = true;
  https.stop();
  http.stop();
  https_thread.join();
  http_thread.join();
  if (listener_failed)
    return fail("a listener stopped unexpectedly");
  std::fprintf(stderr, "update-server: stopped\n");
  return 0;
}
