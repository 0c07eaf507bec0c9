/*
 * Runs nginx as a child process on a configuration filled in from templates. Both constructors
 * hand their server blocks to start(), which writes the configuration, spawns nginx and polls
 * until the port accepts connections or the child ends. An early end is reported as false, which
 * the constructor for a folder answers with another port and the other one, whose port is fixed,
 * with an exception. pid_ is -1 whenever there is no child left to signal or wait for.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.h"

extern char** environ;

namespace test_support {
namespace {

// In the foreground and in one process, so that it stays the child started here; everything
// it writes goes to @DIR@.
constexpr std::string_view configuration_template = R"(daemon off;
master_process off;
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log;
events { worker_connections 1024; }
http {
  access_log @DIR@/access.log;
  client_body_temp_path @DIR@/client_body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  default_type application/octet-stream;
@SERVERS@
}
)";

constexpr std::string_view file_server = R"(  server {
    listen 127.0.0.1:@PORT@;
    root @ROOT@;
  }
)";

}  // namespace

std::string replace_all(std::string text, const std::map<std::string, std::string>& replacements) {
  for (const auto& [name, value] : replacements) {
    // The search resumes behind the inserted value, so a value that contains its own key does not
    // loop: "a" to "aa" turns "aba" into "aabaa". Keys must not be empty.
    for (auto at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

NginxServer::NginxServer(const std::string& root) {
  // Only an early exit of nginx leads to another attempt; a failed spawn or a timeout throws out
  // of the loop.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Free a moment ago: nginx binds it itself, so another program may take it first, and
    // then nginx is started again on another.
    port_ = free_loopback_port();
    if (start(replace_all(std::string(file_server),
                          {{"@ROOT@", root}, {"@PORT@", std::to_string(port_)}})))
      return;
  }
  throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

NginxServer::NginxServer(const std::string& servers, std::uint16_t ready_port) : port_(ready_port) {
  if (!start(servers))
    throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

bool NginxServer::start(const std::string& servers) {
  // The map is ordered, so @DIR@ is replaced before @SERVERS@, and an @DIR@ inside the caller's
  // server blocks stays as it is.
  write_file(dir_ / "nginx.conf", replace_all(std::string(configuration_template),
                                              {{"@SERVERS@", servers}, {"@DIR@", dir_.path()}}));
  std::vector<std::string> args = {NGINX_PATH,         "-p", dir_.path() + "/",  "-e",
                                   dir_ / "error.log", "-c", dir_ / "nginx.conf"};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list ends with a null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Spawned, not forked: the test's other threads may hold locks a forked child would copy.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int error = ::posix_spawn(&pid_, NGINX_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw std::runtime_error(std::string("cannot start nginx: ") + std::strerror(error));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child's exit is looked at before the port, because once nginx has ended, whatever
    // accepts there is another program. This call also reaps the child, so its pid must not be
    // used again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;  // most likely the port was taken meanwhile
    }
    if (accepts_connections(port_))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("nginx does not listen: " + read_file(dir_ / "error.log"));
}

// The members are destroyed after this body, so nginx has ended before its folder is removed.
NginxServer::~NginxServer() {
  if (pid_ < 0)
    return;
  ::kill(pid_, SIGTERM);  // its fast shutdown
  ::waitpid(pid_, nullptr, 0);
}

// nginx logs a request when it has finished with it, so an entry can appear slightly after the
// client has its response.
std::string NginxServer::access_log() const {
  return read_file(dir_ / "access.log");
}

std::string NginxServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace test_support
