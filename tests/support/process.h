#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  int exit_status = -1;  // as the parent sees it (0-255); -1 when killed by a signal
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{};
};

struct ProcessOptions {
  std::vector<std::string> args{};                          // argv[1...]
  std::optional<std::string> argv0{};                       // defaults to the program path
  std::map<std::string, std::optional<std::string>> env{};  // overrides; nullopt unsets
  bool clear_env = false;  // start from an empty environment instead of this process's
  std::optional<std::string> cwd{};
  std::chrono::seconds timeout{60};
  /// Return as soon as the child itself has ended, with the output read so far, even while
  /// processes it started still hold its standard streams open.
  bool stop_at_exit = false;
};

/// Runs program to its end, capturing its standard output and error.
ProcessResult run_process(const std::string& program, const ProcessOptions& options = {});

/// This process's sanitizer settings (ASAN_OPTIONS and the like) that are set, for the env of a
/// child that starts from an empty environment.
std::map<std::string, std::optional<std::string>> sanitizer_settings();

}  // namespace test_support
