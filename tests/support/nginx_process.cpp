/*
 * Runs a private nginx for a test from configuration files written into the given folder. The
 * constructor writes them, spawns the program and polls a port until it answers, so callers can
 * connect as soon as it returns. pid_ tells whether there is a child to end: it goes back to -1
 * once the child has been waited for.
 */
#include "support/nginx_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace test_support {
namespace {

constexpr const char* nginx_path = "/usr/sbin/nginx";

bool accepts_connections(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

}  // namespace

std::string replace_all(std::string text, const std::map<std::string, std::string>& replacements) {
  // Keys are applied in sorted order, each to the result of the ones before. A key that begins
  // another goes first: with PORT as 80, PORT2 becomes 802 before its own turn comes.
  for (const auto& [key, value] : replacements) {
    // The search resumes after the inserted value, so a value may contain its own key: A to AA
    // turns A-A into AA-AA and stops.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

NginxProcess::NginxProcess(const std::string& dir, const std::string& http_config, int ready_port)
    : dir_(dir) {
  write_file(dir + "/site.conf", http_config);
  // Everything nginx writes goes into dir, so it runs unprivileged and leaves nothing behind.
  write_file(dir + "/nginx.conf",
             "pid " + dir + "/nginx.pid;\n" + "error_log " + dir + "/error.log;\n" + "events {}\n" +
                 "http {\n" + "  access_log " + dir + "/access.log;\n" +
                 "  client_body_temp_path " + dir + "/body;\n" + "  proxy_temp_path " + dir +
                 "/proxy;\n" + "  fastcgi_temp_path " + dir + "/fastcgi;\n" + "  uwsgi_temp_path " +
                 dir + "/uwsgi;\n" + "  scgi_temp_path " + dir + "/scgi;\n" + "  include " + dir +
                 "/site.conf;\n" + "}\n");
  // -e names the error log for the time before the configuration is read. With daemon and master
  // process off, the spawned process is the one that serves, so pid_ is the right one to signal
  // and wait for.
  std::vector<std::string> args = {nginx_path,
                                   "-e",
                                   dir + "/error.log",
                                   "-p",
                                   dir + "/",
                                   "-c",
                                   dir + "/nginx.conf",
                                   "-g",
                                   "daemon off; master_process off;"};
  // Points into the strings of args, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, nginx_path, nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start nginx");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts_connections(ready_port)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has reaped the child, so its number may be reused and must not be signalled.
      pid_ = -1;
      throw std::runtime_error("nginx ended at its start: " + error_log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // No destructor follows a throwing constructor, so the child is ended here.
      stop();
      throw std::runtime_error("nginx did not start listening: " + error_log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NginxProcess::~NginxProcess() {
  stop();
}

void NginxProcess::stop() {
  // Lets the destructor run after an explicit stop() without signalling again.
  if (pid_ < 0)
    return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string NginxProcess::access_log() const {
  return read_file(dir_ + "/access.log");
}

std::string NginxProcess::error_log() const {
  return read_file(dir_ + "/error.log");
}

}  // namespace test_support
