// The real client_bootstrap, started in a temporary HOME with a recording fake launcher and
// fake dialog programs.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bootstrap_fixture.h"
#include "support/failure_box.h"
#include "support/update_servers.h"

namespace {

using test_support::BootstrapHome;
using test_support::ExpectedFailure;
using test_support::ProcessOptions;
using test_support::ProcessResult;

const std::string missing_launcher_message =
    "Failed to start launcher: Os { code: 2, kind: NotFound, message: \"No such file or "
    "directory\" }";

// The argument the launcher must receive from the binary at path, computed independently.
std::string expected_bootstrap_argument(const std::string& binary, const std::string& shown_path) {
  return "--bootstrap=" + shown_path + "\n" + test_support::sha1sum(binary) + "\n" +
         std::to_string(std::filesystem::file_size(binary));
}

std::string box_head(const std::string& message) {
  return "Поток 'main' завершился с ошибкой '" + message + "'";
}

// A failure of the driver's, at the statement that holds text_on_line.
ExpectedFailure driver_failure(const std::string& message, const std::string& text_on_line) {
  return {box_head(message), "src/client_bootstrap/driver.cpp", text_on_line};
}

TEST(Driver, StartsTheLauncherWithTheBootstrapArgumentThenItsOwnArguments) {
  const std::string bootstrap_argument = expected_bootstrap_argument(
      CLIENT_BOOTSTRAP_PATH, std::filesystem::canonical(CLIENT_BOOTSTRAP_PATH));
  const std::vector<std::string> own_argument_lists[] = {
      {},
      {"--bootstrap=/elsewhere\n0000\n1", "", "two\nlines", "with space", "--initial",
       " --initial=not at the start", "Привет"},
  };
  for (const auto& own_arguments : own_argument_lists) {
    SCOPED_TRACE(testing::PrintToString(own_arguments));
    BootstrapHome world;
    world.install_launcher();
    const ProcessResult result = world.run({.args = own_arguments});

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(world.dialog_calls("zenity").empty());
    const auto launcher = world.wait_for_launcher();
    ASSERT_TRUE(launcher);
    std::vector<std::string> expected{bootstrap_argument};
    expected.insert(expected.end(), own_arguments.begin(), own_arguments.end());
    EXPECT_EQ(launcher->args, expected);
  }
}

// The path in the bootstrap argument is the display form: U+FFFD for bytes that are not
// UTF-8, a slash for each backslash.
TEST(Driver, BootstrapArgumentShowsTheDisplayFormOfItsPath) {
  BootstrapHome world;
  world.install_launcher();
  const std::string dir = world.root() / "odd\\dir\xFF";
  std::filesystem::create_directory(dir);
  const std::string binary = dir + "/client_bootstrap";
  world.copy_bootstrap_to(binary);

  // argv[0] must be UTF-8 text, so it is not the path here.
  const ProcessResult result = world.run({.argv0 = "client_bootstrap"}, binary);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  const auto launcher = world.wait_for_launcher();
  ASSERT_TRUE(launcher);
  const std::string shown = std::string(std::filesystem::canonical(world.root().path())) +
                            "/odd/dir\xEF\xBF\xBD" + "/client_bootstrap";
  EXPECT_EQ(launcher->args, std::vector{expected_bootstrap_argument(binary, shown)});
}

TEST(Driver, LauncherRunsInTheLauncherHomeWithTheEnvironmentUnchanged) {
  BootstrapHome world;
  world.install_launcher();
  const ProcessOptions options{.env = {{"BOOTSTRAP_TEST_VALUE", "two\nlines = 'and' \"quotes\""},
                                       {"BOOTSTRAP_TEST_EMPTY", ""}}};
  const ProcessResult result = world.run(options);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  const auto launcher = world.wait_for_launcher();
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->working_directory, std::filesystem::canonical(world.launcher_home()));
  std::map<std::string, std::string> expected;
  for (const auto& [name, value] : world.environment())
    expected[name] = *value;
  for (const auto& [name, value] : options.env)
    expected[name] = *value;
  EXPECT_EQ(launcher->environment, expected);
}

// A relative HOME names a place from the directory the bootstrap was started in, not from the
// launcher home it then works in.
TEST(Driver, RelativeHomeIsTakenFromTheStartingDirectory) {
  for (const std::string home : {"home", "./home/"}) {
    SCOPED_TRACE(home);
    BootstrapHome world;
    world.install_launcher();
    const ProcessResult result = world.run({.env = {{"HOME", home}}, .cwd = world.root().path()});

    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(world.dialog_calls("zenity").empty());
    const auto launcher = world.wait_for_launcher();
    ASSERT_TRUE(launcher);
    EXPECT_EQ(launcher->working_directory, std::filesystem::canonical(world.launcher_home()));
    EXPECT_FALSE(std::filesystem::exists(world.launcher_home() + "/home"));
  }
}

// The bootstrap ignores SIGPIPE and may inherit a blocked signal; its children get neither.
TEST(Driver, LauncherStartsWithNoBlockedSignalAndSigpipeAtItsDefault) {
  BootstrapHome world;
  world.install_launcher();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const ProcessResult result = world.run();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  EXPECT_EQ(result.exit_status, 0) << result.err;
  const auto launcher = world.wait_for_launcher();
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->blocked_signals, std::vector<int>{});
  EXPECT_EQ(std::ranges::count(launcher->ignored_signals, SIGPIPE), 0);
}

TEST(Driver, MissingLauncherIsReportedInABoxAfterTheHomeIsCreated) {
  BootstrapHome world;
  // The new directory is the player's alone, whatever the file-creation mask allows.
  const mode_t previous_mask = ::umask(0);
  const ProcessResult result = world.run();
  ::umask(previous_mask);

  EXPECT_EQ(result.exit_status, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(std::filesystem::is_directory(world.launcher_home()));
  EXPECT_EQ(test_support::file_mode(world.launcher_home()), 0700u);
  test_support::expect_failure_box(
      world, driver_failure(missing_launcher_message, "\"Failed to start launcher\""));
}

// Two bootstraps started together on a first run both find the launcher home, whichever of
// them made it: neither fails to create it. Without a launcher, each then reports that.
TEST(Driver, TwoFirstRunsSideBySideBothEnterTheNewHome) {
  const auto server = test_support::serve_fallback([](const test_support::RecordedRequest&) {
    return test_support::Reply::answer(200, R"({"url":"","len":0})");
  });
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    BootstrapHome world(test_support::UpdateServer::None);  // served above, for both
    // Without a display each box goes to the run's own standard error.
    const ProcessOptions options{.env = {{"DISPLAY", std::nullopt}}};
    ProcessResult results[2];
    std::thread second([&] { results[1] = world.run(options); });
    results[0] = world.run(options);
    second.join();
    for (const ProcessResult& result : results) {
      EXPECT_EQ(result.exit_status, 255) << result.err;
      EXPECT_NE(result.err.find(box_head(missing_launcher_message)), std::string::npos)
          << result.err;
    }
    EXPECT_EQ(test_support::file_mode(world.launcher_home()), 0700u);
  }
}

// What is at the launcher's path and cannot be started. A directory counts as no launcher:
// no signature is taken (reading it would fail first), and starting it fails.
TEST(Driver, LauncherThatCannotBeStarted) {
  struct Row {
    const char* name;
    bool directory;
    std::string contents;
    unsigned mode;
    std::string description;
  };
  const Row rows[] = {
      {"directory", true, "", 0755,
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {"not executable", false, "#!/bin/sh\n", 0644,
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {"not a program", false, "plain text\n", 0755,
       R"(Os { code: 8, kind: Other, message: "Exec format error" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BootstrapHome world;
    std::filesystem::create_directory(world.launcher_home());
    if (row.directory) {
      std::filesystem::create_directory(world.launcher_path());
    } else {
      test_support::write_file(world.launcher_path(), row.contents, row.mode);
    }
    const ProcessResult result = world.run();

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    test_support::expect_failure_box(world,
                                     driver_failure("Failed to start launcher: " + row.description,
                                                    "\"Failed to start launcher\""));
    EXPECT_TRUE(test_support::entry_exists(world.launcher_path()));
  }
}

// The bootstrap does not wait for the launcher it started: it has ended while the launcher
// still runs. A bootstrap that waited would be ended by the run's time limit.
TEST(Driver, ExitsWhileTheLauncherRunsOn) {
  BootstrapHome world;
  std::filesystem::create_directory(world.launcher_home());
  test_support::write_file(world.launcher_path(),
                           "#!/bin/sh\necho $$ >\"$0.pid\"\nexec /bin/sleep 300\n", 0755);
  const ProcessResult result = world.run({.stop_at_exit = true});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string pid_file = world.launcher_path() + ".pid";
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        return std::filesystem::exists(pid_file) && !test_support::read_file(pid_file).empty();
      },
      std::chrono::seconds(30)));
  const pid_t launcher = std::stoi(test_support::read_file(pid_file));
  EXPECT_EQ(::kill(launcher, 0), 0) << "the launcher has ended";
  ::kill(launcher, SIGKILL);
}

// Before the hook is installed, failures go to standard error with status 101, no box.
TEST(Driver, OddHomeOrLauncherHomeFailsBeforeTheHook) {
  struct Row {
    const char* name;
    std::string home;          // inside the world's root
    std::string regular_file;  // made before the run, inside the world's root
    std::string message;
    std::string source_file;
  };
  const Row rows[] = {
      {"home missing", "no-such-home", "",
       "Directory creation failed: Os { code: 2, kind: NotFound, message: \"No such file or "
       "directory\" }",
       "src/client_bootstrap/launcher_dir.cpp"},
      {"home is a file", "home-file", "home-file",
       "Directory creation failed: Os { code: 20, kind: Other, message: \"Not a directory\" }",
       "src/client_bootstrap/launcher_dir.cpp"},
      {"launcher home is a file", "home", "home/.velmorance",
       "chdir failed: Os { code: 20, kind: Other, message: \"Not a directory\" }",
       "src/client_bootstrap/driver.cpp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BootstrapHome world;
    if (!row.regular_file.empty())
      test_support::write_file(world.root() / row.regular_file, "not a directory");
    const ProcessResult result = world.run({.env = {{"HOME", world.root() / row.home}}});

    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(world.dialog_calls("zenity").empty());
    EXPECT_FALSE(std::filesystem::exists(world.root() / "no-such-home"));
    if (!row.regular_file.empty()) {
      EXPECT_EQ(test_support::read_file(world.root() / row.regular_file), "not a directory");
    }
    test_support::expect_failure_on_standard_error(
        result.err, {"thread 'main' panicked at '" + row.message + "'", row.source_file});
  }
}

// Without HOME the user database decides. As root that would be /root, which a test must
// not touch, so the binary runs as other users instead: nobody, whose recorded home does
// not exist, and a user ID that has no entry at all. An empty HOME taken as it is would
// try /.velmorance and fail with PermissionDenied instead of NotFound.
TEST(Driver, WithoutHomeTheUserDatabaseDecides) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as other users";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || std::filesystem::exists(nobody->pw_dir))
    GTEST_SKIP() << "needs a user nobody whose home does not exist";
  const std::string nobody_id = std::to_string(nobody->pw_uid);
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr)
    ++unknown;
  const std::string unknown_id = std::to_string(unknown);

  struct Row {
    std::string user;
    std::optional<std::string> home;
    std::string message;
  };
  const std::string not_found =
      "Directory creation failed: Os { code: 2, kind: NotFound, message: \"No such file or "
      "directory\" }";
  const Row rows[] = {
      {nobody_id, "", not_found},
      {nobody_id, std::nullopt, not_found},
      {unknown_id, "", "Unable to find home dir"},
      {unknown_id, std::nullopt, "Unable to find home dir"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user + (row.home ? " with HOME empty" : " without HOME"));
    BootstrapHome world;
    // The other user must reach the copy of the binary.
    std::filesystem::permissions(world.root().path(), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_exec |
                                                          std::filesystem::perms::others_exec);
    const std::string binary = world.root() / "client_bootstrap";
    world.copy_bootstrap_to(binary);
    const ProcessResult result = world.run(
        {.args = {"--reuid=" + row.user, "--regid=" + row.user, "--clear-groups", "--", binary},
         .env = {{"HOME", row.home}},
         .cwd = "/"},
        "/usr/bin/setpriv");

    EXPECT_EQ(result.exit_status, 101) << result.err;
    EXPECT_TRUE(world.dialog_calls("zenity").empty());
    EXPECT_TRUE(result.err.starts_with("thread 'main' panicked at '" + row.message + "': src/"))
        << result.err;
  }
}

TEST(Driver, NonUtf8ArgumentEndsTheRunWithItsQuotedForm) {
  struct Row {
    std::optional<std::string> argv0;
    std::vector<std::string> args;
    std::string quoted;
  };
  const Row rows[] = {
      // Only the first bad one is named; the ones after it are not looked at.
      {std::nullopt, {"fine", "caf\xC3\xA9 it's \xFF\xC3(", "\xFE"}, R"("café it\'s \xFF\xC3(")"},
      {"boot\xFF", {"fine"}, R"("boot\xFF")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quoted);
    BootstrapHome world;
    world.install_launcher();
    const ProcessResult result = world.run({.args = row.args, .argv0 = row.argv0});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    test_support::expect_failure_box(
        world, driver_failure("An operation unexpectedly returned an error: " + row.quoted,
                              "unexpected_error_message"));
    EXPECT_FALSE(world.launcher_started());
  }
}

// argv[0] is scanned too. A hand-off text without a line feed fails at once, which shows
// that this argument was taken for the hand-off without its five-second wait (the bound is
// that wait: any run that made it takes longer).
TEST(Driver, Argv0CanBeTheHandoffArgument) {
  BootstrapHome world;
  world.install_launcher();
  const ProcessResult result =
      world.run({.args = {"--initial=x\ndelete"}, .argv0 = "--initial=no line feed"});

  EXPECT_EQ(result.exit_status, 255);
  EXPECT_LT(result.elapsed, std::chrono::seconds(5));
  test_support::expect_failure_box(world, {box_head("The hand-off argument has no action line"),
                                           "src/client_bootstrap/handoff.cpp"});
  EXPECT_FALSE(world.launcher_started());
}

TEST(Driver, MessageBoxFallsBackToKdialogThenToStandardError) {
  enum class Shown { Zenity, Kdialog, StandardError };
  struct Row {
    const char* name;
    std::vector<std::string> dialogs;
    std::optional<std::string> display, wayland_display;
    Shown shown;
  };
  const Row rows[] = {
      {"X display", {"zenity", "kdialog"}, ":97", std::nullopt, Shown::Zenity},
      {"Wayland display", {"zenity", "kdialog"}, std::nullopt, "wayland-0", Shown::Zenity},
      {"no zenity", {"kdialog"}, ":97", std::nullopt, Shown::Kdialog},
      {"no dialog program", {}, ":97", "wayland-0", Shown::StandardError},
      {"no display", {"zenity", "kdialog"}, std::nullopt, std::nullopt, Shown::StandardError},
      {"empty displays", {"zenity", "kdialog"}, "", "", Shown::StandardError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BootstrapHome world;
    world.remove_dialog("zenity");
    for (const std::string& dialog : row.dialogs)
      world.install_dialog(dialog);
    const ProcessResult result =
        world.run({.env = {{"DISPLAY", row.display}, {"WAYLAND_DISPLAY", row.wayland_display}}});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, "");
    const auto zenity_calls = world.dialog_calls("zenity");
    const auto kdialog_calls = world.dialog_calls("kdialog");
    std::string text;
    switch (row.shown) {
      case Shown::Zenity: {
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(kdialog_calls.empty());
        ASSERT_EQ(zenity_calls.size(), 1u);
        const auto box = test_support::parse_zenity_call(zenity_calls[0]);
        ASSERT_TRUE(box) << testing::PrintToString(zenity_calls[0]);
        EXPECT_EQ(box->title, "Ошибка");
        text = box->text;
        break;
      }
      case Shown::Kdialog: {
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(kdialog_calls.size(), 1u);
        const auto box = test_support::parse_kdialog_call(kdialog_calls[0]);
        ASSERT_TRUE(box) << testing::PrintToString(kdialog_calls[0]);
        EXPECT_EQ(box->title, "Ошибка");
        text = box->text;
        break;
      }
      case Shown::StandardError:
        EXPECT_TRUE(zenity_calls.empty());
        EXPECT_TRUE(kdialog_calls.empty());
        ASSERT_TRUE(result.err.starts_with("Ошибка: ")) << result.err;
        ASSERT_TRUE(result.err.ends_with('\n')) << result.err;
        text = result.err.substr(std::string("Ошибка: ").size());
        text.pop_back();
        break;
    }
    test_support::expect_failure_text(
        text, driver_failure(missing_launcher_message, "\"Failed to start launcher\""));
  }
}

}  // namespace
