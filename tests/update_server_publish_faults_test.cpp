// The publish command under faults, the real binary on real folders: system calls failed or
// held up by strace, sources changed while they are published, prunes cut short and finished
// later, and the grace period that keeps what answers may still name. After a fault, a real
// server answers every kind of player with a release whose signature verifies over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/sha1_text.h"
#include "base/system.h"
#include "server/catalog/files_lookup.h"
#include "server/catalog/release_catalog.h"
#include "server/check/update_decision.h"
#include "server/folder/release_folder.h"
#include "server/rollout/rollout_file.h"
#include "support/minisign_key.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test_support::sha1_of;

// Every file below the folder, by its path below it, with the SHA-1 of its bytes. The record
// of retired files holds times, the lock file nothing and the change count how many commands
// ran: they are left out.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == ".retired" || name == ".publish.lck" ||
        name == ".change-count")
      continue;
    files[fs::relative(entry.path(), folder).string()] =
        sha1_of(test_support::read_file(entry.path()));
  }
  return files;
}

// Releases published without a signature, or each with its signature file beside it.
enum class Signing { Unsigned, Signed };

const char* signing_name(Signing signing) {
  return signing == Signing::Signed ? "signed" : "unsigned";
}

// The body of an update check from a player with the launcher given (none: without one).
std::string check_body(const std::optional<std::string>& launcher) {
  const std::string installed = launcher ? R"({"path":"/home/p/.velmorance/launcher","hash":")" +
                                               sha1_of(*launcher) + R"(","len":)" +
                                               std::to_string(launcher->size()) + "}"
                                         : "null";
  return R"({"bootstrap":{"path":"/home/p/bootstrap","hash":")" + std::string(40, 'b') +
         R"(","len":7},"launcher":)" + installed +
         R"(,"os":"linux","is_64_bit":true,"from_launcher":false})";
}

// What checks answer a player, as the path of the release offered ("" for none), and the
// bytes of a file of the folder by its path, as a server sends them (none: not sent).
struct Answers {
  std::function<std::string(const std::optional<std::string>& player)> offered_path;
  std::function<std::optional<std::string>(const std::string& path)> fetch;
};

class PublishFaultTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = test_support::make_localhost_pki(pki_dir_->path());
  }
  static void TearDownTestSuite() { delete pki_dir_; }

  void SetUp() override {
    // Three releases, each a rebuild of the one before.
    releases_.push_back(test_support::random_bytes(200'000, 41));
    for (int i = 1; i < 3; ++i) {
      std::string next = releases_.back();
      next.replace(1000 * static_cast<std::size_t>(i), 64, test_support::random_bytes(64, 50 + i));
      releases_.push_back(std::move(next));
    }
    for (std::size_t i = 0; i < releases_.size(); ++i) {
      sources_.push_back(files_ / ("release-" + std::to_string(i)));
      test_support::write_file(sources_.back(), releases_[i]);
      // Publish takes "<file>.minisig" as the signature when there is one.
      signed_sources_.push_back(files_ / ("signed-release-" + std::to_string(i)));
      test_support::write_file(signed_sources_.back(), releases_[i]);
      key_.sign_release(signed_sources_.back());
    }
  }

  std::string os_folder() const { return folder_ / "linux"; }

  // The update server with the arguments, under strace with its options when there are any.
  ProcessResult run(const std::vector<std::string>& args,
                    const std::vector<std::string>& strace = {}) {
    if (strace.empty())
      return test_support::run_process(UPDATE_SERVER_PATH, {.args = args});
    std::vector<std::string> traced = {"-f", "-qq", "-o", "/dev/null"};
    traced.insert(traced.end(), strace.begin(), strace.end());
    traced.push_back(UPDATE_SERVER_PATH);
    traced.insert(traced.end(), args.begin(), args.end());
    // The leak checker cannot work under a tracer.
    return test_support::run_process(STRACE_PATH,
                                     {.args = traced, .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  }

  std::vector<std::string> publish_args(std::size_t release, std::vector<std::string> extra = {},
                                        Signing signing = Signing::Unsigned) {
    const std::string& file =
        signing == Signing::Signed ? signed_sources_[release] : sources_[release];
    std::vector<std::string> args = {"publish", "--folder", folder_.path(), "--os", "linux",
                                     "--file",  file};
    if (signing == Signing::Signed)
      args.insert(args.end(), {"--public-key", key_.public_key_file()});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void publish(std::size_t release, std::vector<std::string> extra = {},
               Signing signing = Signing::Unsigned) {
    const auto run_result = run(publish_args(release, std::move(extra), signing));
    ASSERT_EQ(run_result.exit_status, 0) << run_result.err;
  }

  // The folder as a copy saved earlier holds it.
  void restore(const TempDir& saved) {
    fs::remove_all(folder_.path());
    fs::copy(saved.path(), folder_.path(), fs::copy_options::recursive);
  }

  std::unique_ptr<test_support::UpdateServerProcess> start_server() {
    return std::make_unique<test_support::UpdateServerProcess>(
        test_support::UpdateServerProcess::Options{.folder = folder_.path(),
                                                   .cert_file = pki_.cert_file,
                                                   .key_file = pki_.key_file,
                                                   .extra_args = {}});
  }

  // Every kind of player checks: one without a launcher, and one with each release. An
  // answer that offers a release names it by its SHA-1, and its signature file beside it
  // (signed) verifies over the bytes sent.
  void expect_every_answer_whole(const Answers& answers, Signing signing) {
    std::vector<std::optional<std::string>> players = {std::nullopt};
    players.insert(players.end(), releases_.begin(), releases_.end());
    for (const auto& player : players) {
      SCOPED_TRACE(player ? "a player with " + sha1_of(*player) : "a player without a launcher");
      const std::string path = answers.offered_path(player);
      if (path.empty())
        continue;
      const auto release = answers.fetch(path);
      ASSERT_TRUE(release) << path;
      EXPECT_THAT(path, HasSubstr("/" + sha1_of(*release) + "/")) << "not named by its SHA-1";
      if (signing == Signing::Unsigned)
        continue;
      const auto signature = answers.fetch(path + ".minisig");
      ASSERT_TRUE(signature) << path << ".minisig";
      test_support::write_file(files_ / "offered", *release);
      test_support::write_file(files_ / "offered.minisig", *signature);
      EXPECT_TRUE(key_.verifies(files_ / "offered", files_ / "offered.minisig"))
          << path << " and its signature do not verify";
    }
  }

  // The answers of a server on loopback, and the files it sends.
  static Answers from_server(test_support::UpdateServerProcess& server) {
    const auto client = std::make_shared<httplib::Client>("127.0.0.1", server.http_port());
    return {
        [client, &server](const std::optional<std::string>& player) -> std::string {
          const auto check =
              client->Post("/update-check.php", check_body(player), "application/json");
          server.read_pending();
          std::smatch url;
          if (!check || !std::regex_search(check->body, url,
                                           std::regex(R"re("url":"(http://[^/"]*)?([^"]*)")re"))) {
            ADD_FAILURE() << "no answer: " << (check ? check->body : "no connection");
            return "";
          }
          return url[2];
        },
        [client](const std::string& path) -> std::optional<std::string> {
          const auto file = client->Get(path);
          if (!file || file->status != 200)
            return std::nullopt;
          return file->body;
        }};
  }

  // The answers that every server on the folder gives, decided as a server does from the
  // folder as it is, and the files of the folder. A server reads a new file aside and answers
  // once it is read; these are read at once, which a sweep of many folders needs.
  Answers from_folder() {
    const std::string root = fs::canonical(folder_.path());
    return {
        [root](const std::optional<std::string>& player) -> std::string {
          auto folder = update_server::ReleaseFolder::open(root);
          if (!folder) {
            ADD_FAILURE() << folder.error();
            return "";
          }
          update_server::ReleaseCatalog catalog(*folder);
          update_server::RolloutStates rollouts(root);
          shared::UpdateRequest request{.bootstrap = {"/b", std::string(40, 'b'), 7},
                                        .launcher = std::nullopt,
                                        .os = "linux",
                                        .is_64_bit = true,
                                        .from_launcher = false};
          if (player)
            request.launcher = shared::model::FileSignature{"/l", sha1_of(*player), player->size()};
          update_server::FilesLookup lookup(catalog, &rollouts);
          update_server::DecidedAnswer answer;
          const auto decided =
              update_server::decide_update({lookup, "127.0.0.1"}, request, "/releases/", answer);
          if (!decided) {
            ADD_FAILURE() << decided.error().text;
            return "";
          }
          return answer.response().url;
        },
        [root](const std::string& path) -> std::optional<std::string> {
          const std::string file = root + "/" + path.substr(std::string("/releases/").size());
          if (!path.starts_with("/releases/") || !fs::is_regular_file(file))
            return std::nullopt;
          return test_support::read_file(file);
        }};
  }

  ProcessResult prune(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"prune", "--folder", folder_.path(), "--os", "linux"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  std::string patch(std::size_t from, std::size_t to) const {
    return "linux/patches/" + sha1_of(releases_[from]) + "-" + sha1_of(releases_[to]) + ".zst";
  }

  static TempDir* pki_dir_;
  static test_support::LocalhostPki pki_;
  TempDir folder_;
  TempDir files_;
  const test_support::MinisignKey key_ =
      test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update");
  std::vector<std::string> releases_;
  std::vector<std::string> sources_;
  std::vector<std::string> signed_sources_;
};

TempDir* PublishFaultTest::pki_dir_ = nullptr;
test_support::LocalhostPki PublishFaultTest::pki_;

// A failed read of a folder or of a file's status stops the publish with a clear error before
// anything is removed; the kept releases and patches stay, and a run without the fault ends
// where a publish without faults would have.
TEST_F(PublishFaultTest, AListingOrStatusThatFailsStopsThePublishBeforeAnythingIsRemoved) {
  publish(0);
  publish(1);
  const TempDir saved;
  fs::copy(folder_.path(), saved.path(), fs::copy_options::recursive);
  publish(2, {"--grace", "0"});
  const auto clean = snapshot(folder_.path());

  const std::string previous = os_folder() + "/previous";
  const struct {
    const char* name;
    std::vector<std::string> strace;
    const char* error;
  } rows[] = {
      {"the first read of a listing",
       {"-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO:when=1"},
       "Input/output error"},
      {"a read part way through a listing",
       {"-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO:when=2"},
       "Input/output error"},
      {"every read of the listings after the release is in place",
       {"-e", "trace=getdents64", "-e", "inject=getdents64:error=EIO:when=3+"},
       "Input/output error"},
      {"the status of a previous release",
       {"-P", previous + "/" + sha1_of(releases_[0]), "-e", "trace=newfstatat", "-e",
        "inject=newfstatat:error=EIO"},
       "Input/output error"},
      {"opening the folder of the previous releases",
       {"-P", previous, "-e", "trace=openat", "-e", "inject=openat:error=EACCES"},
       "Permission denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder_.path());
    fs::copy(saved.path(), folder_.path(), fs::copy_options::recursive);
    const auto before = snapshot(folder_.path());

    const auto failed = run(publish_args(2, {"--grace", "0"}), row.strace);
    EXPECT_EQ(failed.exit_status, 1) << failed.err;
    EXPECT_THAT(failed.err, StartsWith("update-server publish: "));
    EXPECT_THAT(failed.err, HasSubstr(row.error));
    EXPECT_THAT(failed.err, Not(HasSubstr("terminate")));
    // Nothing that was there is gone, or changed but for the names a publish renames over
    // (the release, its signature, the rollout's state).
    const auto after = snapshot(folder_.path());
    for (const auto& [path, sha1] : before) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(after.contains(path));
      if (path != "linux/launcher" && path != "linux/.rollout") {
        EXPECT_EQ(after.at(path), sha1);
      }
    }

    const auto rerun = run(publish_args(2, {"--grace", "0"}));
    EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_EQ(snapshot(folder_.path()), clean);
  }
}

// How often a run of the update server with the arguments makes each of the calls, and the
// lines strace wrote of them.
struct CallTrace {
  std::map<std::string, int> counts;
  std::vector<std::string> lines;
};

CallTrace trace_calls(const std::vector<std::string>& calls, const std::vector<std::string>& args,
                      const std::string& trace_file) {
  std::string traced_calls;
  for (const std::string& call : calls)
    traced_calls += (traced_calls.empty() ? "" : ",") + call;
  std::vector<std::string> traced = {
      "-f", "-qq", "-o", trace_file, "-e", "trace=" + traced_calls, UPDATE_SERVER_PATH};
  traced.insert(traced.end(), args.begin(), args.end());
  const auto clean_run = test_support::run_process(
      STRACE_PATH, {.args = traced, .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  EXPECT_EQ(clean_run.exit_status, 0) << clean_run.err;
  CallTrace trace;
  std::istringstream lines(test_support::read_file(trace_file));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string pid, call;
    words >> pid >> call;
    ++trace.counts[call.substr(0, call.find('('))];
    trace.lines.push_back(line);
  }
  return trace;
}

// Each call of each system call that writes or reads the folder's structure fails in turn, as
// a failing disk would, in a signed publish and in an unsigned one: every run ends in its
// clear error or in success, loses nothing that the release in place or its patches need, and
// leaves every check answered with a release whose signature verifies over it; the next run
// without the fault ends where a publish without faults would have, the rollout's state
// included.
TEST_F(PublishFaultTest, ASweepOfFailedSystemCallsNeverLosesWhatIsKept) {
  for (const Signing signing : {Signing::Unsigned, Signing::Signed}) {
    SCOPED_TRACE(signing_name(signing));
    fs::remove_all(folder_.path());
    fs::create_directory(folder_.path());
    publish(0, {}, signing);
    publish(1, {}, signing);
    const TempDir saved;
    fs::copy(folder_.path(), saved.path(), fs::copy_options::recursive);
    const std::vector<std::string> calls = {"getdents64", "mkdir", "rename", "link",
                                            "unlink",     "fsync", "rmdir",  "utimensat"};
    // How often a publish without faults makes each call: each of those calls fails in turn.
    const auto args = publish_args(2, {"--grace", "0"}, signing);
    const CallTrace trace = trace_calls(calls, args, files_ / "trace");
    const auto clean = snapshot(folder_.path());
    int runs = 0;
    for (const std::string& call : calls) {
      for (int nth = 1; nth <= (trace.counts.contains(call) ? trace.counts.at(call) : 0);
           ++nth, ++runs) {
        SCOPED_TRACE(call + " call " + std::to_string(nth));
        restore(saved);
        const auto before = snapshot(folder_.path());
        const auto failed =
            run(args, {"-e", "trace=" + call, "-e",
                       "inject=" + call + ":error=EIO:when=" + std::to_string(nth)});
        EXPECT_TRUE(failed.exit_status == 0 ||
                    (failed.exit_status == 1 && failed.err.starts_with("update-server publish: ")))
            << failed.exit_status << " " << failed.err;
        const auto after = snapshot(folder_.path());
        for (const auto& [path, sha1] : clean) {
          if (before.contains(path)) {
            EXPECT_TRUE(after.contains(path)) << path;
          }
        }
        const std::string in_place = test_support::read_file(os_folder() + "/launcher");
        EXPECT_TRUE(in_place == releases_[1] || in_place == releases_[2]);
        expect_every_answer_whole(from_folder(), signing);

        const auto rerun = run(args);
        EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
        EXPECT_EQ(snapshot(folder_.path()), clean);
        expect_every_answer_whole(from_folder(), signing);
      }
    }
    EXPECT_GT(runs, 20);
  }
}

// The launcher's rename into place fails (a full or failing file system), or the publish is
// killed there, after the new signature has been renamed beside the launcher in place: every
// check still names a release with its own signature, and the next run records each release
// with its own signature, as a clean publish does, with a share or without. Over a release that
// reached everyone, and over a first release still at a share, which has no release before it
// to offer new players.
TEST_F(PublishFaultTest, ALauncherNotRenamedIntoPlaceIsNeverOfferedWithTheNextSignature) {
  const auto server = start_server();
  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, std::vector<std::string>>> published;
  } folders[] = {{"over a release that reached everyone", {{0, {}}, {1, {}}}},
                 {"over a first release at 10 %", {{1, {"--rollout", "10"}}}}};
  const struct {
    const char* name;
    const char* fault;
  } faults[] = {{"the rename fails", "error=EXDEV"}, {"the publish is killed", "signal=SIGKILL"}};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.name);
    fs::remove_all(folder_.path());
    fs::create_directory(folder_.path());
    for (const auto& [release, extra] : folder.published)
      publish(release, extra, Signing::Signed);
    const TempDir saved;
    fs::copy(folder_.path(), saved.path(), fs::copy_options::recursive);
    for (const char* share : {"100", "0"}) {
      SCOPED_TRACE(std::string("rollout ") + share);
      const auto args = publish_args(2, {"--rollout", share}, Signing::Signed);
      restore(saved);
      const CallTrace trace = trace_calls({"rename"}, args, files_ / "trace");
      const auto clean = snapshot(folder_.path());
      const std::string clean_rollout = test_support::read_file(os_folder() + "/.rollout");
      const auto launcher_rename = std::ranges::find_if(trace.lines, [](const std::string& line) {
        return line.find("/linux/launcher\")") != std::string::npos;
      });
      ASSERT_NE(launcher_rename, trace.lines.end());
      const std::string when = std::to_string(launcher_rename - trace.lines.begin() + 1);
      for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        restore(saved);
        const auto failed =
            run(args, {"-e", "trace=rename", "-e",
                       std::string("inject=rename:") + fault.fault + ":when=" + when});
        EXPECT_NE(failed.exit_status, 0);
        ASSERT_TRUE(test_support::read_file(os_folder() + "/launcher") == releases_[1]);
        if (failed.exit_status == 1) {
          EXPECT_THAT(failed.err, HasSubstr("renaming the release into place, "));
          EXPECT_THAT(failed.err, HasSubstr("Invalid cross-device link"));
          // Whoever fetches the names in place finds the launcher with its own signature again.
          EXPECT_TRUE(key_.verifies(os_folder() + "/launcher", os_folder() + "/launcher.minisig"));
        }
        expect_every_answer_whole(from_server(*server), Signing::Signed);

        const auto rerun = run(args);
        EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
        EXPECT_EQ(snapshot(folder_.path()), clean);
        EXPECT_EQ(test_support::read_file(os_folder() + "/.rollout"), clean_rollout);
        expect_every_answer_whole(from_server(*server), Signing::Signed);
      }
    }
  }
}

// A prune that fails part way, after the release is in place, is finished by the next run of
// the same publish, which finds the release already in place.
TEST_F(PublishFaultTest, ARerunFinishesAPruneThatFailed) {
  publish(0);
  publish(1);
  const std::string retired = folder_ / patch(0, 1);
  ASSERT_TRUE(fs::exists(retired));
  const auto failed =
      run(publish_args(2, {"--grace", "0"}),
          {"-P", retired, "-e", "trace=unlink,unlinkat", "-e", "inject=unlink,unlinkat:error=EIO"});
  EXPECT_EQ(failed.exit_status, 1) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("Input/output error"));
  EXPECT_TRUE(test_support::read_file(os_folder() + "/launcher") == releases_[2]);
  EXPECT_TRUE(fs::exists(retired));

  const auto rerun = run(publish_args(2, {"--grace", "0"}));
  EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
  EXPECT_THAT(rerun.out, HasSubstr("already in place: " + sha1_of(releases_[2])));
  EXPECT_THAT(rerun.out, HasSubstr("removed /releases/" + patch(0, 1) + "\n"));
  EXPECT_FALSE(fs::exists(retired));
}

// What is published is the copy taken first: the source written over in place while the
// publish is held up after copying it changes nothing in the folder.
TEST_F(PublishFaultTest, ASourceChangedWhileItIsPublishedChangesNothingPublished) {
  publish(0);
  const std::string source = sources_[1];
  // The first folder made is the new release's, once the copy is taken: held there a second.
  std::vector<std::string> traced = {"-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=mkdir,mkdirat",
                                     "-e",
                                     "inject=mkdir,mkdirat:delay_exit=1000000:when=1",
                                     UPDATE_SERVER_PATH};
  const auto args = publish_args(1);
  traced.insert(traced.end(), args.begin(), args.end());
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  const pid_t child = shared::unwrap(shared::sys::spawn(STRACE_PATH, traced));
  const std::string folder = os_folder() + "/" + sha1_of(releases_[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(folder) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(fs::exists(folder));
  {
    std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
    file.write(std::string(100'000, 'x').data(), 100'000);
  }
  const auto status = shared::sys::wait_for(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);

  EXPECT_TRUE(test_support::read_file(os_folder() + "/launcher") == releases_[1]);
  EXPECT_TRUE(test_support::read_file(folder + "/unsigned/launcher") == releases_[1]);
  const std::string patch_file = folder_ / patch(0, 1);
  const auto applied = test_support::run_process(
      ZSTD_PATH, {.args = {"-q", "-d", "-f",
                           "--patch-from=" + os_folder() + "/previous/" + sha1_of(releases_[0]),
                           patch_file, "-o", files_ / "applied"}});
  ASSERT_EQ(applied.exit_status, 0) << applied.err;
  EXPECT_TRUE(test_support::read_file(files_ / "applied") == releases_[1]);
  EXPECT_FALSE(fs::exists(os_folder() + "/.release.new"));
}

// A publish retires what answers given before it may name, and that stays for the grace
// period: a later publish or a prune removes it once the period is over. The URLs of each
// step are printed, or written to a file.
TEST_F(PublishFaultTest, RetiredFilesStayForTheGracePeriodAndGoAtAPruneAfterIt) {
  publish(0);
  publish(1);
  const std::string published_urls = files_ / "published-urls";
  const auto third = run(publish_args(2, {"--urls", published_urls}));
  ASSERT_EQ(third.exit_status, 0) << third.err;
  EXPECT_THAT(third.out, Not(HasSubstr("/releases/")));
  const std::string retired = patch(0, 1);
  const std::string named = "linux/" + sha1_of(releases_[2]) + "/unsigned/launcher";
  EXPECT_EQ(test_support::read_file(published_urls),
            "added /releases/" + named + "\n" + "added /releases/" + patch(1, 2) + "\n" +
                "added /releases/" + patch(0, 2) + "\n" + "changed /releases/linux/launcher\n" +
                "changed /releases/linux/launcher.minisig\n" + "retired /releases/" + retired +
                "\n");
  EXPECT_TRUE(fs::exists(folder_ / retired));

  // Within the default period nothing goes.
  const auto early = prune();
  EXPECT_EQ(early.exit_status, 0) << early.err;
  EXPECT_THAT(early.out, Not(HasSubstr("removed")));
  EXPECT_TRUE(fs::exists(folder_ / retired));

  // Sixteen minutes later it goes, its URL written for the purge.
  const std::string record_path = os_folder() + "/.retired";
  std::string record = test_support::read_file(record_path);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string line = " patches/" + fs::path(retired).filename().string() + "\n";
  ASSERT_THAT(record, HasSubstr(line));
  const std::size_t at = record.find(line);
  const std::size_t start =
      record.rfind('\n', at) == std::string::npos ? 0 : record.rfind('\n', at) + 1;
  record.replace(start, at - start, std::to_string(now - 16 * 60));
  test_support::write_file(record_path, record);
  const std::string urls = files_ / "urls";
  const auto later = prune({"--urls", urls});
  EXPECT_EQ(later.exit_status, 0) << later.err;
  EXPECT_THAT(later.out, Not(HasSubstr("/releases/")));
  EXPECT_EQ(test_support::read_file(urls), "removed /releases/" + retired + "\n");
  EXPECT_FALSE(fs::exists(folder_ / retired));
  EXPECT_TRUE(fs::exists(folder_ / patch(1, 2)));
  EXPECT_TRUE(fs::exists(folder_ / patch(0, 2)));
}

// A release signed again and published gets a folder of its own: no URL that a check named
// before changes its bytes, and the check names the new signature's folder.
TEST_F(PublishFaultTest, AReleaseSignedAgainGetsAFolderOfItsOwnAndNoUrlChangesItsBytes) {
  const auto& key = key_;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string first_signature = key.sign_at(sources_[0], now - 100);
  key.sign_at(sources_[1], now - 50);
  publish(0, {"--public-key", key.public_key_file()});
  publish(1);
  // The second release is withdrawn: the first is signed again, later, and published.
  const std::string second_signature = key.sign_at(sources_[0], now);
  ASSERT_NE(first_signature, second_signature);
  const auto before = snapshot(folder_.path());
  const auto run_result = run(publish_args(0, {"--grace", "0"}));
  ASSERT_EQ(run_result.exit_status, 0) << run_result.err;

  const std::string release = os_folder() + "/" + sha1_of(releases_[0]);
  const std::string named = release + "/" + sha1_of(second_signature) + "/launcher";
  EXPECT_TRUE(test_support::read_file(named) == releases_[0]);
  EXPECT_EQ(test_support::read_file(named + ".minisig"), second_signature);
  EXPECT_EQ(test_support::read_file(os_folder() + "/launcher.minisig"), second_signature);
  // The first signature's folder is retired, and gone without a grace period; whatever else
  // of before is still there holds the same bytes, but for the names renamed over.
  EXPECT_FALSE(fs::exists(release + "/" + sha1_of(first_signature)));
  const auto after = snapshot(folder_.path());
  for (const auto& [path, sha1] : before) {
    SCOPED_TRACE(path);
    if (after.contains(path) && !path.starts_with("linux/launcher") && path != "linux/.rollout") {
      EXPECT_EQ(after.at(path), sha1);
    }
  }
  EXPECT_TRUE(fs::exists(folder_ / patch(1, 0)));
}

// The server reads the folder's releases at its start: a listing that fails there leaves them
// to the checks and ends nothing. Here the start goes on to the certificate, which is missing.
TEST_F(PublishFaultTest, AListingThatFailsAtTheServersStartIsNoCrash) {
  publish(0);
  for (const char* nth : {"1", "2"}) {
    SCOPED_TRACE(nth);
    const auto started = run(
        {"--folder", folder_.path(), "--cert", files_ / "missing.pem", "--key",
         files_ / "missing.key"},
        {"-e", "trace=getdents64", "-e", std::string("inject=getdents64:error=EIO:when=") + nth});
    EXPECT_EQ(started.exit_status, 1) << started.err;
    EXPECT_THAT(started.err, HasSubstr("missing.pem"));
    EXPECT_THAT(started.err, Not(HasSubstr("terminate")));
  }
}

}  // namespace
