/*
 * Starts Xvfb and learns its display number from a file that the child holds open as descriptor 3.
 * The constructor polls that file and returns once the number is complete, so name_ is set
 * whenever construction succeeds. If the child exits early or the deadline passes, it is reaped
 * and the log's text goes into the exception.
 */
#include "support/virtual_display.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

VirtualDisplay::VirtualDisplay() {
  // Xvfb picks a free display and writes its number to descriptor 3 once it takes clients.
  const std::string number_file = dir_ / "display";
  const std::string log_file = dir_ / "xvfb.log";
  const char* argv[] = {XVFB_PATH,    "-displayfd", "3",   "-screen", "0",
                        "800x600x24", "-nolisten",  "tcp", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The number after -displayfd must be the descriptor opened here.
  posix_spawn_file_actions_addopen(&actions, 3, number_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int error =
      ::posix_spawn(&pid_, XVFB_PATH, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw std::runtime_error("cannot start Xvfb");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string number =
        std::filesystem::exists(number_file) ? read_file(number_file) : std::string();
    // The line feed shows that the whole number has been written; without this check a read could
    // catch part of it. "99" and a line feed become ":99".
    if (number.ends_with('\n')) {
      name_ = ":" + number.substr(0, number.size() - 1);
      return;
    }
    // This waitpid has already reaped the child, so no kill is needed before the throw.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
      throw std::runtime_error("Xvfb ended at its start: " + read_file(log_file));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  throw std::runtime_error("Xvfb did not take clients: " + read_file(log_file));
}

VirtualDisplay::~VirtualDisplay() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace test_support
