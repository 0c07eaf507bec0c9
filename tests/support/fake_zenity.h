#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

/// What one run of zenity was given.
struct ZenityRun {
  std::string args;
  std::string input;
};

/// A zenity on PATH, with DISPLAY set, that records its arguments (one a line) and all of
/// its standard input. The environment is restored when it goes.
class FakeZenity {
 public:
  /// A zenity that records each of its runs apart, for ended_runs().
  static const char* const each_run_script;

  /// Installs the recording zenity, or the given script instead.
  explicit FakeZenity(const std::optional<std::string>& script = std::nullopt);
  ~FakeZenity();
  FakeZenity(const FakeZenity&) = delete;
  FakeZenity& operator=(const FakeZenity&) = delete;

  /// The folder that holds zenity, for a PATH of a child.
  const std::string& bin_dir() const { return bin_dir_; }
  /// Whether it has run to its end (its input closed), waiting a few seconds for that.
  bool ended() const;
  /// What the recording zenity was given.
  std::string args() const;
  std::string input() const;
  /// The runs of each_run_script, once count of them have ended (waiting a few seconds at
  /// most), in no particular order.
  std::vector<ZenityRun> ended_runs(std::size_t count) const;
  /// Forgets an earlier run, so that ended() waits for the next.
  void reset() const;

  static void set_environment(const char* name, const std::optional<std::string>& value);

 private:
  TempDir dir_;
  std::string bin_dir_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_display_;
  std::optional<std::string> saved_wayland_display_;
};

}  // namespace test_support
