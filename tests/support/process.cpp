/*
 * Starts a program with posix_spawn, collects its two output streams through pipes and reports its
 * exit status and running time. run_process builds the environment and arguments first, then reads
 * both pipes in one poll loop, so that a child filling one of them cannot block while the parent
 * waits on the other. The loop ends when both streams close, at the timeout, or, if asked for,
 * when the child itself ends. The child is reaped exactly once, either inside the loop or after
 * it.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace test_support {
namespace {

// The inherited variables are laid down first and the overrides applied on top, so an override
// wins and each name appears once. Entries split at the first equals sign: "A=b=c" is A with the
// value "b=c". Entries without one are dropped.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> values;
  if (!options.clear_env) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos)
        values[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      values[name] = *value;
    } else {
      values.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : values)
    result.push_back(name + "=" + value);
  return result;
}

// Both ends close on exec, so the child does not keep stray copies. The duplicates made for its
// streams 1 and 2 do not inherit the flag and stay open.
bool make_pipe(int ends[2]) {
  if (::pipe(ends) != 0)
    return false;
  return ::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  // pipe() and FD_CLOEXEC, not pipe2(): the suite also runs on macOS.
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
    throw std::runtime_error("pipe failed");
  }
  // envp points into these strings, as argv does into argv0 and options.args, so they must outlive
  // the spawn.
  const std::vector<std::string> env_strings = build_environment(options);
  std::vector<char*> envp;
  for (const auto& entry : env_strings)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string argv0 = options.argv0.value_or(program);
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const auto& arg : options.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Spawned, not forked: the test's other threads may hold locks a forked child would copy.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // An empty standard input: a child that reads it gets the end of file instead of waiting on the
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.cwd)
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  const auto started = std::chrono::steady_clock::now();
  pid_t child = -1;
  // posix_spawn returns the error number itself, so the message is made from this value and not
  // from errno.
  const int error =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      ::close(fd);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  int status = 0;
  bool reaped = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // The parent's write ends are closed by now, so a read returns 0 once the last process holding a
  // stream has let go of it. With its own copies open that end would not come.
  int open_pipes = 2;
  const auto deadline = started + options.timeout;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // After the kill, the wait below collects the child, and a death by signal is reported as exit
    // status -1.
    if (left.count() <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    // Polling in slices lets stop_at_exit notice the child's end while the pipes stay open.
    const int slice = options.stop_at_exit ? 20 : static_cast<int>(left.count());
    // The wait does not run past the deadline: with 5 ms left, a slice of 20 becomes 5.
    const int ready = ::poll(fds, 2, std::min(slice, static_cast<int>(left.count())));
    // An interrupted poll is simply repeated; the time left is worked out anew each round.
    if (ready < 0)
      continue;
    if (ready == 0) {
      // Asked only when no output is waiting, so what the child wrote before its end is read
      // first. status is kept because a reaped child cannot be waited for again.
      if (options.stop_at_exit && ::waitpid(child, &status, WNOHANG) == child) {
        reaped = true;
        break;
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, which is how a finished pipe drops out. A hang-up
      // still goes through read, since buffered output may be left; the pipe is closed when read
      // has nothing more.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buffer[4096];
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0)
      ::close(fd.fd);
  }
  if (!reaped)
    ::waitpid(child, &status, 0);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Unset variables are left out, not stored as nullopt, which build_environment would take as an
// order to remove them.
std::map<std::string, std::optional<std::string>> sanitizer_settings() {
  std::map<std::string, std::optional<std::string>> settings;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      settings[name] = value;
  }
  return settings;
}

}  // namespace test_support
