// The self-replacement hand-off with real files. Every run takes a copy of a real binary,
// since a hand-off may remove or copy the running executable: of the test build's program with
// a short wait, and for the cases that time the wait itself, of the shipped binary, which
// waits the real five seconds. Each is a test of its own, so that they run side by side.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/bootstrap_fixture.h"
#include "support/failure_box.h"

namespace {

using namespace std::chrono_literals;
using test_support::BootstrapHome;
using test_support::entry_exists;
using test_support::ProcessResult;

constexpr auto shipped_wait = 5s;
constexpr auto quick_wait = std::chrono::milliseconds(QUICK_HANDOFF_WAIT_MS);

// A world with a fake launcher that no hand-off may start, and a copy of the bootstrap with
// the short wait.
class Handoff : public testing::Test {
 protected:
  explicit Handoff(std::string program = CLIENT_BOOTSTRAP_QUICK_HANDOFF_PATH,
                   std::chrono::milliseconds wait = quick_wait)
      : program_(std::move(program)),
        wait_(wait),
        bootstrap_(world_.root() / "installed/client_bootstrap") {
    world_.install_launcher();
    std::filesystem::create_directory(world_.root() / "installed");
    world_.copy_bootstrap_to(bootstrap_, bootstrap_mode, program_);
  }

  // Returns as soon as the bootstrap itself has ended, while a copy it started may go on.
  // The file-creation mask would narrow the mode of a copy that did not set it.
  ProcessResult run(std::vector<std::string> args) const {
    const mode_t previous_mask = ::umask(022);
    ProcessResult result = world_.run({.args = std::move(args), .stop_at_exit = true}, bootstrap_);
    ::umask(previous_mask);
    return result;
  }

  std::string in_home(const std::string& name) const { return world_.launcher_home() + "/" + name; }

  // After a completed replace, the delete run removes the installing executable a wait
  // after it has started. The replace run, started at replace_started, waited as long
  // before it started the delete run.
  void expect_installer_removed_later(std::chrono::steady_clock::time_point replace_started) const {
    EXPECT_TRUE(entry_exists(bootstrap_)) << "removed before the wait";
    ASSERT_TRUE(test_support::wait_until([&] { return !entry_exists(bootstrap_); }, 20s))
        << "the delete run did not remove " << bootstrap_;
    EXPECT_GE(std::chrono::steady_clock::now() - replace_started, 2 * wait_);
  }

  void expect_copy_of_bootstrap(const std::string& path) const {
    EXPECT_EQ(test_support::file_mode(path), bootstrap_mode);
    EXPECT_TRUE(test_support::read_file(path) == test_support::read_file(program_))
        << path << " does not hold the bootstrap's bytes";
  }

  static constexpr unsigned bootstrap_mode = 0757;
  const std::string program_;
  const std::chrono::milliseconds wait_;
  BootstrapHome world_{test_support::UpdateServer::None};  // hand-off runs never ask it
  std::string bootstrap_;
};

// The same with the shipped binary's wait.
class ShippedHandoff : public Handoff {
 protected:
  ShippedHandoff() : Handoff(CLIENT_BOOTSTRAP_PATH, shipped_wait) {}
};

TEST_F(ShippedHandoff, ReplaceChainInstallsTheCopyBesideTheJarAndRemovesTheInstaller) {
  test_support::write_file(in_home("launcher.jar"), "old launcher archive");
  // A relative hand-off path is taken in the launcher home.
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result = run({"--initial=launcher.jar\nreplace"});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_GE(result.elapsed, wait_);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(entry_exists(in_home("launcher.jar")));
  // The old launcher was removed and the copy put in its place; neither was started as one.
  expect_copy_of_bootstrap(in_home("launcher"));
  expect_installer_removed_later(started);
  expect_copy_of_bootstrap(in_home("launcher"));
  EXPECT_FALSE(world_.launcher_started());
  EXPECT_TRUE(world_.dialog_calls("zenity").empty());
}

TEST_F(Handoff, UpperCaseJarIsNotStripped) {
  const std::string other = world_.root() / "other";
  std::filesystem::create_directory(other);
  test_support::write_file(other + "/launcher.JAR", "old launcher archive");
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result = run({"--initial=" + other + "/launcher.JAR\nreplace"});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expect_copy_of_bootstrap(other + "/launcher.JAR");
  EXPECT_FALSE(entry_exists(other + "/launcher"));
  expect_installer_removed_later(started);
  EXPECT_FALSE(world_.launcher_started());
  EXPECT_TRUE(world_.dialog_calls("zenity").empty());
}

TEST_F(Handoff, SymbolicLinkIsRemovedNotItsTargetAndAThirdLineIsIgnored) {
  test_support::write_file(in_home("kept"), "the link's target");
  std::filesystem::create_symlink("kept", in_home("link"));
  const ProcessResult result = run({"--initial=link\ndelete\nthird line, ignored"});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_GE(result.elapsed, wait_);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(entry_exists(in_home("link")));
  EXPECT_EQ(test_support::read_file(in_home("kept")), "the link's target");
  EXPECT_TRUE(entry_exists(bootstrap_));
  EXPECT_FALSE(world_.launcher_started());
  EXPECT_TRUE(world_.dialog_calls("zenity").empty());
}

TEST_F(ShippedHandoff, TextWithoutALineFeedFailsAtOnce) {
  test_support::write_file(in_home("victim"), "kept");
  const ProcessResult result = run({"--initial=victim"});

  EXPECT_EQ(result.exit_status, 255);
  // Without the wait: any run that made it takes longer.
  EXPECT_LT(result.elapsed, wait_);
  EXPECT_EQ(result.err, "");
  test_support::expect_failure_box(
      world_, {"Поток 'main' завершился с ошибкой 'The hand-off argument has no action line'",
               "src/client_bootstrap/handoff.cpp", "\"The hand-off argument has no action line\""});
  EXPECT_TRUE(entry_exists(in_home("victim")));
  EXPECT_FALSE(world_.launcher_started());
}

// Hand-offs that fail after the wait, each with what it must leave behind.
struct Failure {
  const char* name;
  std::vector<std::string> files, directories;  // made in the launcher home first
  std::vector<std::string> args;
  std::string message;
  std::string text_on_failing_line;
  std::vector<std::string> present, absent;  // in the launcher home afterwards
};

const Failure failures[] = {
    {"MissingPathForReplace",
     {},
     {},
     {"--initial=missing.jar\nreplace"},
     "Initial removal failed: Os { code: 2, kind: NotFound, message: \"No such file or "
     "directory\" }",
     "\"Initial removal failed\"",
     {},
     {"missing", "missing.jar"}},
    {"RootDirectory",
     {},
     {},
     {"--initial=/\nreplace"},
     "Unable to get target file name",
     "\"Unable to get target file name\"",
     {"launcher"},
     {}},
    {"PathEndingInDotDot",
     {"sub/file"},
     {"sub"},
     {"--initial=sub/..\nreplace"},
     "Unable to get target file name",
     "\"Unable to get target file name\"",
     {"sub/file"},
     {}},
    // The copy is renamed over the target, which a directory refuses; the jar stays.
    {"DirectoryAtTheReplacementTarget",
     {"game.jar"},
     {"game"},
     {"--initial=game.jar\nreplace"},
     "Initial removal failed (jar): Os { code: 21, kind: Other, message: \"Is a directory\" }",
     "\"Initial removal failed (jar)\"",
     {"game", "game.jar"},
     {"game.new"}},
    // The running bootstrap, at the hand-off path or where its copy would go, is left alone.
    {"PathIsThisBootstrap",
     {},
     {},
     {"--initial=../../installed/client_bootstrap\nreplace"},
     "Initial removal failed: the target is this bootstrap itself",
     "\"Initial removal failed: the target is this bootstrap itself\"",
     {},
     {}},
    {"CopyWouldReplaceThisBootstrap",
     {"../../installed/client_bootstrap.jar"},
     {},
     {"--initial=../../installed/client_bootstrap.jar\nreplace"},
     "Initial removal failed: the target is this bootstrap itself",
     "\"Initial removal failed: the target is this bootstrap itself\"",
     {"../../installed/client_bootstrap.jar"},
     {}},
    {"EmptyAction",
     {"victim"},
     {},
     {"--initial=victim\n"},
     "Unknown initial action: ",
     "\"Unknown initial action: \"",
     {"victim"},
     {}},
    // Only the first hand-off argument counts; nothing after it is looked at, not even an
    // argument that is not UTF-8.
    {"CapitalisedActionAndLaterArgumentsUnexamined",
     {"victim"},
     {},
     {"--initial=victim\nDelete", "\xFF", "--initial=victim\ndelete"},
     "Unknown initial action: Delete",
     "\"Unknown initial action: \"",
     {"victim"},
     {}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Failure& failure, std::ostream* out) {
  *out << failure.name;
}

class HandoffFailure : public Handoff, public testing::WithParamInterface<Failure> {};

TEST_P(HandoffFailure, IsReportedInABoxAfterTheWait) {
  const Failure& failure = GetParam();
  for (const std::string& dir : failure.directories)
    std::filesystem::create_directories(in_home(dir));
  for (const std::string& file : failure.files)
    test_support::write_file(in_home(file), "contents of " + file);
  const ProcessResult result = run(failure.args);

  EXPECT_EQ(result.exit_status, 255);
  EXPECT_GE(result.elapsed, wait_);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  test_support::expect_failure_box(
      world_, {"Поток 'main' завершился с ошибкой '" + failure.message + "'",
               "src/client_bootstrap/handoff.cpp", failure.text_on_failing_line});

  for (const std::string& name : failure.present)
    EXPECT_TRUE(entry_exists(in_home(name))) << name << " was removed";
  for (const std::string& name : failure.absent)
    EXPECT_FALSE(entry_exists(in_home(name))) << name << " is there";
  EXPECT_TRUE(entry_exists(bootstrap_));
  EXPECT_FALSE(world_.launcher_started());
}

INSTANTIATE_TEST_SUITE_P(Handoff, HandoffFailure, testing::ValuesIn(failures),
                         [](const testing::TestParamInfo<Failure>& info) {
                           return std::string(info.param.name);
                         });

// A replace that cannot be carried out whole leaves every file as it was: the bootstrap
// being replaced, a jar beside it, and any file that the copy's hand-off could be misread to
// name.
struct Refusal {
  const char* name;
  std::string hand_off_name;  // in the launcher home, made with the old bootstrap's bytes
  // Where the installing bootstrap runs from, under the world's root.
  std::string bootstrap_path;
  // Below the bootstrap's size, so that its copy fails part way, as on a full disk.
  bool file_size_limited;
  std::string message;
};

const Refusal refusals[] = {
    {"FullDisk", "bootstrap", "installed/client_bootstrap", true,
     "Initial copy failed: Os { code: 27, kind: Other, message: \"File too large\" }"},
    {"FullDiskBesideAJar", "bootstrap.jar", "installed/client_bootstrap", true,
     "Initial copy failed: Os { code: 27, kind: Other, message: \"File too large\" }"},
    // The copy would be started with "--initial=<root>/victim\ndelete\n...": it would remove
    // victim, and not this bootstrap.
    {"LineFeedInTheBootstrapsPath", "bootstrap", "victim\ndelete\nx/client_bootstrap", false,
     "Initial removal failed: the path of this bootstrap contains a line feed"},
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class HandoffRefusal : public Handoff, public testing::WithParamInterface<Refusal> {};

TEST_P(HandoffRefusal, LeavesTheOldBootstrapAndEveryOtherFileAsTheyWere) {
  const Refusal& refusal = GetParam();
  const std::string installer = world_.root() / refusal.bootstrap_path;
  std::filesystem::create_directories(std::filesystem::path(installer).parent_path());
  if (installer != bootstrap_)
    world_.copy_bootstrap_to(installer, bootstrap_mode, program_);
  const std::string victim = world_.root() / "victim";
  test_support::write_file(victim, "someone else's file");
  const std::string old_bootstrap = "the old bootstrap, which must stay whole";
  test_support::write_file(in_home(refusal.hand_off_name), old_bootstrap, 0755);
  const std::string native_name = "bootstrap";  // beside a jar: the old native one, if any
  if (refusal.hand_off_name != native_name)
    test_support::write_file(in_home(native_name), old_bootstrap, 0755);

  std::vector<std::string> args = {"--initial=" + refusal.hand_off_name + "\nreplace"};
  std::string program = installer;
  if (refusal.file_size_limited) {
    // The limit's signal ignored, a write past it fails with EFBIG, as a full disk's would
    // with ENOSPC.
    const auto limit = std::filesystem::file_size(program_) / 2;
    args.insert(args.begin(), {"-c",
                               "trap '' XFSZ; exec /usr/bin/prlimit --fsize=" +
                                   std::to_string(limit) + " -- \"$0\" \"$@\"",
                               installer});
    program = "/bin/sh";
  }
  const mode_t previous_mask = ::umask(022);
  const ProcessResult result = world_.run({.args = args, .stop_at_exit = true}, program);
  ::umask(previous_mask);

  EXPECT_EQ(result.exit_status, 255) << result.err;
  EXPECT_EQ(result.err, "");
  test_support::expect_failure_box(world_,
                                   {"Поток 'main' завершился с ошибкой '" + refusal.message + "'",
                                    "src/client_bootstrap/handoff.cpp"});

  EXPECT_EQ(test_support::read_file(in_home(refusal.hand_off_name)), old_bootstrap);
  EXPECT_EQ(test_support::read_file(in_home(native_name)), old_bootstrap);
  EXPECT_FALSE(entry_exists(in_home(native_name + ".new"))) << "the cut-short copy is left";
  EXPECT_EQ(test_support::read_file(victim), "someone else's file");
  EXPECT_TRUE(entry_exists(installer));
  EXPECT_FALSE(world_.launcher_started());
}

INSTANTIATE_TEST_SUITE_P(Handoff, HandoffRefusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

// The copy is written beside the target as a new file: a symbolic link left where it goes is
// replaced, and the file it points to is not written.
TEST_F(Handoff, LinkWhereTheCopyIsWrittenIsNotFollowed) {
  const std::string elsewhere = world_.root() / "elsewhere";
  test_support::write_file(elsewhere, "not to be written");
  test_support::write_file(in_home("bootstrap"), "the old bootstrap", 0755);
  std::filesystem::create_symlink(elsewhere, in_home("bootstrap.new"));
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result = run({"--initial=bootstrap\nreplace"});

  EXPECT_EQ(result.exit_status, 0) << result.err;
  expect_copy_of_bootstrap(in_home("bootstrap"));
  EXPECT_FALSE(entry_exists(in_home("bootstrap.new")));
  EXPECT_EQ(test_support::read_file(elsewhere), "not to be written");
  expect_installer_removed_later(started);
}

}  // namespace
