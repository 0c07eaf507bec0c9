// The publish command under faults, the real binary on real folders: system calls failed or
// held up by strace, sources changed while they are published, prunes cut short and finished
// later, and the grace period that keeps what answers may still name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/sha1.h"
#include "base/sha1_text.h"
#include "base/system.h"
#include "support/minisign_key.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string sha1_of(const std::string& bytes) {
  shared::Sha1Digest digest;
  digest.update(std::as_bytes(std::span(bytes)));
  return std::move(digest).finish();
}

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

class PublishFaultTest : public testing::Test {
 protected:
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

  std::vector<std::string> publish_args(std::size_t release, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--folder", folder_.path(),   "--os",
                                     "linux",   "--file",   sources_[release]};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void publish(std::size_t release, std::vector<std::string> extra = {}) {
    const auto run_result = run(publish_args(release, std::move(extra)));
    ASSERT_EQ(run_result.exit_status, 0) << run_result.err;
  }

  ProcessResult prune(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"prune", "--folder", folder_.path(), "--os", "linux"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  std::string patch(std::size_t from, std::size_t to) const {
    return "linux/patches/" + sha1_of(releases_[from]) + "-" + sha1_of(releases_[to]) + ".zst";
  }

  TempDir folder_;
  TempDir files_;
  std::vector<std::string> releases_;
  std::vector<std::string> sources_;
};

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
      if (path != "linux/launcher" && path != "linux/.rollout")
        EXPECT_EQ(after.at(path), sha1);
    }

    const auto rerun = run(publish_args(2, {"--grace", "0"}));
    EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_EQ(snapshot(folder_.path()), clean);
  }
}

// Each call of each system call that writes or reads the folder's structure fails in turn, as
// a failing disk would: every run ends in its clear error or in success, loses nothing that
// the release in place or its patches need, and the next run without the fault ends where a
// publish without faults would have.
TEST_F(PublishFaultTest, ASweepOfFailedSystemCallsNeverLosesWhatIsKept) {
  publish(0);
  publish(1);
  const TempDir saved;
  fs::copy(folder_.path(), saved.path(), fs::copy_options::recursive);
  const std::vector<std::string> calls = {"getdents64", "mkdir", "rename", "link",
                                          "unlink",     "fsync", "rmdir",  "utimensat"};
  std::string traced_calls;
  for (const std::string& call : calls)
    traced_calls += (traced_calls.empty() ? "" : ",") + call;
  // How often a publish without faults makes each call: each of those calls fails in turn.
  const std::string trace = files_ / "trace";
  const auto clean_run = test_support::run_process(
      STRACE_PATH, {.args = {"-f", "-qq", "-o", trace, "-e", "trace=" + traced_calls,
                             UPDATE_SERVER_PATH, "publish", "--folder", folder_.path(), "--os",
                             "linux", "--file", sources_[2], "--grace", "0"},
                    .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_EQ(clean_run.exit_status, 0) << clean_run.err;
  const auto clean = snapshot(folder_.path());
  std::map<std::string, int> counts;
  std::istringstream lines(test_support::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string pid, call;
    words >> pid >> call;
    ++counts[call.substr(0, call.find('('))];
  }
  int runs = 0;
  for (const std::string& call : calls) {
    for (int nth = 1; nth <= counts[call]; ++nth, ++runs) {
      SCOPED_TRACE(call + " call " + std::to_string(nth));
      fs::remove_all(folder_.path());
      fs::copy(saved.path(), folder_.path(), fs::copy_options::recursive);
      const auto before = snapshot(folder_.path());
      const auto failed = run(publish_args(2, {"--grace", "0"}),
                              {"-e", "trace=" + call, "-e",
                               "inject=" + call + ":error=EIO:when=" + std::to_string(nth)});
      EXPECT_TRUE(failed.exit_status == 0 ||
                  (failed.exit_status == 1 && failed.err.starts_with("update-server publish: ")))
          << failed.exit_status << " " << failed.err;
      const auto after = snapshot(folder_.path());
      for (const auto& [path, sha1] : clean) {
        if (before.contains(path))
          EXPECT_TRUE(after.contains(path)) << path;
      }
      const std::string in_place = test_support::read_file(os_folder() + "/launcher");
      EXPECT_TRUE(in_place == releases_[1] || in_place == releases_[2]);

      const auto rerun = run(publish_args(2, {"--grace", "0"}));
      EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
      EXPECT_EQ(snapshot(folder_.path()), clean);
    }
  }
  EXPECT_GT(runs, 20);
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
  const auto key = test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update");
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string first_signature = key.sign_at(sources_[0], now - 100);
  publish(0);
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
    if (after.contains(path) && !path.starts_with("linux/launcher") && path != "linux/.rollout")
      EXPECT_EQ(after.at(path), sha1);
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
