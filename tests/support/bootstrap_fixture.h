#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/syslog_socket.h"
#include "support/temp_dir.h"

namespace test_support {

/// What the fake launcher saw when it was started.
struct LauncherRun {
  std::vector<std::string> args;  // without argv[0]
  std::map<std::string, std::string> environment;
  std::string working_directory;  // physical, links resolved
  std::vector<int> blocked_signals;
  std::vector<int> ignored_signals;
};

/// Whether the runs of a BootstrapHome find the test build's update server, its fallback
/// endpoint answering that no update is due. A normal start asks it; hand-off runs and other
/// programs never do, and so need not hold its ports (see bootstrap_e2e_test).
enum class UpdateServer { Serve, None };

/// A temporary world for the real client_bootstrap: a HOME of its own, a bin directory that
/// is the whole PATH (so no real dialog program can pop up) and a display, so that message
/// boxes go to the fake dialog programs installed there, which record their arguments.
///
/// Every run of the binary goes through run(), so whatever a normal start needs around it
/// is set up in that one place.
class BootstrapHome {
 public:
  /// Creates the home directory without .velmorance, and a fake zenity on PATH.
  explicit BootstrapHome(UpdateServer update_server = UpdateServer::Serve);

  const TempDir& root() const { return root_; }
  std::string launcher_home() const { return home_ + "/.velmorance"; }
  std::string launcher_path() const { return launcher_home() + "/launcher"; }

  /// Installs a dialog program (zenity or kdialog) on PATH that records each call and ends
  /// with exit_status, as one that could not show its box does with a status other than 0.
  void install_dialog(const std::string& name, int exit_status = 0);
  /// Puts a link to a real program on PATH under its name.
  void install_program(const std::string& path);
  void remove_dialog(const std::string& name);
  /// The argument lists of the calls of a dialog program, in order.
  std::vector<std::vector<std::string>> dialog_calls(const std::string& name) const;

  /// Creates .velmorance and puts the recording fake launcher at launcher_path().
  void install_launcher();
  /// The launcher's record, waiting up to the timeout for it to appear.
  std::optional<LauncherRun> wait_for_launcher(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Whether the launcher has been started, without waiting.
  bool launcher_started() const;

  /// Copies the build's client_bootstrap, or another program of the build, to path with the
  /// given mode, so that a hand-off run may remove or copy the running executable without
  /// touching the build.
  void copy_bootstrap_to(const std::string& path, unsigned mode = 0755,
                         const std::string& program = CLIENT_BOOTSTRAP_PATH) const;

  /// The environment every run gets: HOME, PATH, DISPLAY and the sanitizer settings.
  std::map<std::string, std::optional<std::string>> environment() const;

  /// Runs program (the build's client_bootstrap by default) in this world, with the update
  /// server when it is served. The options' env entries are applied over environment().
  ProcessResult run(ProcessOptions options = {},
                    const std::string& program = CLIENT_BOOTSTRAP_PATH) const;
  /// Like run, with /dev/log the given socket (run_with_syslog).
  ProcessResult run_with_syslog(const SyslogSocket& socket, ProcessOptions options = {},
                                const std::string& program = CLIENT_BOOTSTRAP_PATH) const;

 private:
  template <class Run>
  ProcessResult run_served(ProcessOptions options, Run run) const;

  TempDir root_;
  std::string home_;
  std::string bin_;
  std::string records_;
  UpdateServer update_server_;
};

/// The box a dialog call shows: zenity's or kdialog's title and text arguments.
struct DialogBox {
  std::string title;
  std::string text;
};
/// Takes the title and text out of one recorded zenity or kdialog call, checking the other
/// arguments; none when the call does not have the expected form.
std::optional<DialogBox> parse_zenity_call(const std::vector<std::string>& args);
std::optional<DialogBox> parse_kdialog_call(const std::vector<std::string>& args);

/// Splits a box or log text "<head>': <file>:<line>:<column>" into the part before the
/// location and the location; none when the text does not end that way.
struct FailurePoint {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
};
std::optional<std::pair<std::string, FailurePoint>> split_failure_point(const std::string& text);

/// Whether the failure point names a line of the source file (relative to the source root)
/// that contains the given text, with a column inside that line.
bool points_at(const FailurePoint& point, const std::string& text_on_line);

/// Polls until the predicate holds or the timeout passes; returns the predicate's last value.
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

/// The SHA-1 of a file as 40 lowercase hex digits, computed by the system's sha1sum.
std::string sha1sum(const std::string& path);

/// File mode bits (07777) of path, following links; none when nothing is there.
std::optional<unsigned> file_mode(const std::string& path);
/// Whether a directory entry exists at path (links not followed).
bool entry_exists(const std::string& path);

}  // namespace test_support
