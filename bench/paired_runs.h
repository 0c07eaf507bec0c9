#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

/// Whole programs timed from outside, several commands run in turns so that a change in the
/// machine's load falls on all of them alike.
namespace paired_runs {

struct Measurement {
  double seconds;
  long peak_kib;
};

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

[[noreturn]] inline void fail(const std::string& text) {
  std::fprintf(stderr, "benchmark: %s\n", text.c_str());
  std::exit(1);
}

using Command = std::vector<std::string>;

/// Runs the command under GNU time, with HOME set to home and its standard output thrown away,
/// and returns its wall time and peak resident set size. A command that fails ends the run.
inline Measurement measure(const Command& command, const std::string& home) {
  const std::string rss_file = home + "/peak-rss";
  std::vector<std::string> args{"/usr/bin/time", "-f", "%M", "-o", rss_file};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings{"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& entry : env_strings)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    fail("cannot start /usr/bin/time");
  int status = 0;
  ::waitpid(child, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("command failed: " + command.back());
  std::ifstream rss(rss_file);
  long peak_kib = 0;
  rss >> peak_kib;
  return {seconds, peak_kib};
}

/// One side of a comparison: the command, and what is done before each of its runs.
struct Side {
  Command command;
  std::function<void()> prepare = [] {};
};

struct Comparison {
  std::vector<std::vector<double>> times;  // of each side, run by run
  std::vector<long> peak_kib;              // the largest of each side

  double median_of(std::size_t side) const { return median(times[side]); }
  /// The median over the turns of side a's time over side b's.
  double ratio(std::size_t a, std::size_t b) const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < times[a].size(); ++i)
      ratios.push_back(times[a][i] / times[b][i]);
    return median(ratios);
  }
  /// The median over the turns of side a's time less side b's, in milliseconds.
  double extra_ms(std::size_t a, std::size_t b) const {
    std::vector<double> differences;
    for (std::size_t i = 0; i < times[a].size(); ++i)
      differences.push_back((times[a][i] - times[b][i]) * 1000);
    return median(differences);
  }
};

/// Runs the sides in turns, runs times each. Each turn takes them in another order, the same
/// from one run of the benchmark to the next, so that no side always comes after the same one:
/// what a run leaves behind can slow the next (on a virtual machine, memory freed a while ago
/// is slower to take again than memory freed just now).
inline Comparison compare(const std::vector<Side>& sides, const std::string& home, int runs) {
  Comparison result{std::vector<std::vector<double>>(sides.size()),
                    std::vector<long>(sides.size(), 0)};
  std::vector<std::size_t> order(sides.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 shuffle_by(1);
  for (int i = 0; i < runs; ++i) {
    if (i > 0)
      std::ranges::shuffle(order, shuffle_by);
    for (const std::size_t s : order) {
      sides[s].prepare();
      const Measurement one = measure(sides[s].command, home);
      result.times[s].push_back(one.seconds);
      result.peak_kib[s] = std::max(result.peak_kib[s], one.peak_kib);
    }
  }
  return result;
}

}  // namespace paired_runs
