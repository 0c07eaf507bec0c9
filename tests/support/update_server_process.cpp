#include "support/update_server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

extern char** environ;

namespace test_support {
namespace {

constexpr std::string_view server_prefix = "update-server: ";

int port_after(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  return at == std::string::npos ? 0 : std::stoi(text.substr(at + marker.size()));
}

}  // namespace

LocalhostPki make_localhost_pki(const std::string& dir) {
  ProcessOptions options;
  options.args = {MAKE_LOCALHOST_PKI_PATH, dir};
  const ProcessResult made = run_process("/bin/bash", options);
  if (made.exit_status != 0)
    throw std::runtime_error("make-localhost-pki failed: " + made.err);
  // These names must match what the script writes into dir; only its exit status is checked here.
  return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

UpdateServerProcess::UpdateServerProcess(const Options& options) {
  std::vector<std::string> args = {UPDATE_SERVER_PATH,
                                   "--folder",
                                   options.folder,
                                   "--cert",
                                   options.cert_file,
                                   "--key",
                                   options.key_file,
                                   "--https-port",
                                   std::to_string(options.https_port),
                                   "--http-port",
                                   std::to_string(options.http_port)};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.insert(args.begin(), options.run_under.begin(), options.run_under.end());
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int err_pipe[2];
  if (::pipe(err_pipe) != 0 || ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Spawned, not forked: the test's other threads may hold locks a forked child would copy.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // In a process group of its own, which the signals go to: a tracer it runs under (strace
  // leaves its tracee running when it is told to stop) goes with the server.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = -1;
  const int error = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    throw std::runtime_error(std::string("cannot start update-server: ") + std::strerror(error));
  }
  pid_ = child;
  ::close(err_pipe[1]);
  stderr_fd_ = err_pipe[0];

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (https_port_ == 0 || http_port_ == 0) {
    if (std::chrono::steady_clock::now() > deadline || !read_some(std::chrono::milliseconds(100))) {
      stop();
      throw std::runtime_error("update-server did not start: " + stderr_text_);
    }
    https_port_ = port_after(stderr_text_, "listening on https://" + options.listen_host + ":");
    http_port_ = port_after(stderr_text_, "listening on http://" + options.listen_host + ":");
  }
}

UpdateServerProcess::~UpdateServerProcess() {
  stop();
}

// Returns false only when the read finds the end of the stream or an error. A timeout gives true,
// as the server may still write, so callers need their own deadline.
bool UpdateServerProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd fd{stderr_fd_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
    return true;
  char buffer[4096];
  const ssize_t count = ::read(stderr_fd_, buffer, sizeof buffer);
  if (count <= 0)
    return false;
  stderr_text_.append(buffer, static_cast<std::size_t>(count));
  return true;
}

std::vector<std::string> UpdateServerProcess::lines() const {
  std::vector<std::string> result;
  std::istringstream in(stderr_text_);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(server_prefix))
      result.push_back(line);
  }
  return result;
}

// Sees only what earlier reads have collected; it does not read from the pipe itself.
std::vector<std::string> UpdateServerProcess::server_lines() const {
  std::vector<std::string> result;
  std::istringstream in(stderr_text_);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(server_prefix))
      result.push_back(line);
  }
  return result;
}

void UpdateServerProcess::read_pending() {
  pollfd fd{stderr_fd_, POLLIN, 0};
  while (::poll(&fd, 1, 0) > 0 && read_some(std::chrono::milliseconds(0))) {
  }
}

// The count runs from the server's start, not from this call. Lines already collected may satisfy
// it without a read, and the end of the stream returns early with fewer.
std::vector<std::string> UpdateServerProcess::request_lines(std::size_t count,
                                                            std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines().size() < count && std::chrono::steady_clock::now() < deadline &&
         read_some(std::chrono::milliseconds(50))) {
  }
  return lines();
}

void UpdateServerProcess::suspend() {
  ::kill(-pid_, SIGSTOP);
  // Stopped once the kernel says so, not merely once the signal is sent.
  siginfo_t state{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &state, WSTOPPED | WNOWAIT);
}

void UpdateServerProcess::resume() {
  ::kill(-pid_, SIGCONT);
}

void UpdateServerProcess::kill() {
  if (pid_ < 0)
    return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ::close(stderr_fd_);
  stderr_fd_ = -1;
}

int UpdateServerProcess::stop() {
  if (pid_ < 0)
    return -1;
  ::kill(-pid_, SIGTERM);
  // The log ends when the server has exited; a server that hangs on is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_some(std::chrono::milliseconds(100))) {
    if (std::chrono::steady_clock::now() > deadline)
      ::kill(-pid_, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::close(stderr_fd_);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
