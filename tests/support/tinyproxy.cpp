/*
 * Runs tinyproxy as a child process that tests can send requests through. The constructor writes a
 * filter and a configuration into dir_, spawns the program and polls its port until a connection
 * succeeds. From then on the proxy's log file is the only source for requests(), which reads it
 * afresh on each call. The destructor ends the child and reaps it.
 */
#include "support/tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

extern char** environ;

namespace test_support {

Tinyproxy::Tinyproxy(const Options& options) : port_(free_loopback_port()) {
  // Only the test servers' host names pass the filter; with FilterDefaultDeny everything else
  // is refused. A proxy that refuses all gets a filter that nothing matches.
  write_file(dir_ / "filter", options.refuse_all ? "^$\n" : "^localhost$\n^127\\.0\\.0\\.1$\n");
  // The / binds tighter than +, so each dir_ path is complete before it is joined to the text.
  std::string config = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Bind 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 50\n"
                       "LogLevel Connect\n"
                       "LogFile \"" +
                       dir_ / "tinyproxy.log" +
                       "\"\n"
                       "Filter \"" +
                       dir_ / "filter" +
                       "\"\n"
                       "FilterType ere\n"
                       "FilterDefaultDeny Yes\n";
  // A password without a user has no effect.
  if (options.user)
    config += "BasicAuth " + *options.user + " " + options.password.value_or("") + "\n";
  write_file(dir_ / "tinyproxy.conf", config);

  const std::string output = dir_ / "output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is opened first and then copied to 2, so both streams share one file offset and
  // don't overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string program = TINYPROXY_PATH;
  // In the foreground the spawned process stays the proxy itself, so pid_ is the one to wait for
  // and to signal.
  std::string foreground = "-d";
  std::string config_flag = "-c";
  std::string config_path = dir_ / "tinyproxy.conf";
  char* argv[] = {program.data(), foreground.data(), config_flag.data(), config_path.data(),
                  nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts_connections(port_)) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, so a bad
    // configuration fails at once instead of after ten seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      pid_ = -1;
      throw std::runtime_error("tinyproxy did not start: " + read_file(output));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Tinyproxy::~Tinyproxy() {
  if (pid_ < 0)
    return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Tinyproxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> Tinyproxy::requests() const {
  constexpr std::string_view marker = "Request (file descriptor ";
  std::vector<std::string> lines;
  std::istringstream log(read_file(dir_ / "tinyproxy.log"));
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(marker);
    // A line without the marker passes npos on. Otherwise "Request (file descriptor 7): GET /
    // HTTP/1.1" is cut after "): ", which leaves "GET / HTTP/1.1".
    const auto start = at == std::string::npos ? at : line.find("): ", at);
    if (start != std::string::npos)
      lines.push_back(line.substr(start + 3));
  }
  return lines;
}

}  // namespace test_support
