// The update procedure against loopback servers on free ports and with short time limits: in
// this process, and the runs that end the process in a child (download_failure_helper). The
// real limits are in update_e2e_test.cpp.
#include "shared/update/download_bootstrap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/os.h"
#include "client_bootstrap/player_messages.h"
#include "shared/minisign/key_list.h"
#include "shared/minisign/public_key.h"
#include "support/fake_zenity.h"
#include "support/minisign_key.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/sample_launchers.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using shared::UpdateSettings;
using shared::minisign::KeyList;
using shared::minisign::PublicKey;
using shared::model::FileSignature;
using test_support::MinisignKey;
using test_support::random_bytes;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;

// These values go into the update check as they stand; the test of the launcher's request compares
// the whole JSON body with them, so a change here must be made there too.
const FileSignature bootstrap{"/opt/game/bootstrap", "0123456789abcdef0123456789abcdef01234567",
                              123456};

// The update procedure with the program's texts for the caller.
shared::UpdateResult<> download(const UpdateSettings& settings, shared::Caller caller,
                                std::optional<FileSignature> launcher, const std::string& target) {
  // The texts are picked by the same caller value that is passed on, so the line on standard
  // output and the window title match the file being fetched.
  return shared::download_bootstrap(settings, caller, std::move(launcher), bootstrap, target,
                                    client_bootstrap::download_texts(caller));
}

// The url is put into the JSON without escaping, so it must hold no quote or backslash. The len
// needn't be the real size of the file, and some tests use that.
std::string answer_body(const std::string& url, std::uint64_t len) {
  return "{\"url\":\"" + url + "\",\"len\":" + std::to_string(len) + "}";
}

mode_t mode_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a comparison with 0755
  // also proves that none of those is set.
  return info.st_mode & 07777;
}

/// The signature text with its trusted comment replaced, its global signature left as it was.
std::string with_trusted_comment(const std::string& signature, const std::string& comment) {
  // The search starts after the first line, because "untrusted comment: " on that line itself
  // contains "trusted comment: " and would be found first.
  const auto start = signature.find("trusted comment: ", signature.find('\n'));
  const auto end = signature.find('\n', start);
  return signature.substr(0, start) + "trusted comment: " + comment + signature.substr(end);
}

// The targets come in the order in which the server recorded them, so tests can compare both which
// files were fetched and in what sequence.
std::vector<std::string> targets(const TestServer& server) {
  std::vector<std::string> targets;
  for (const RecordedRequest& request : server.requests())
    targets.push_back(request.target);
  return targets;
}

// The update server as most cases want it: the primary, over TLS, answers every check with
// the file at url of len bytes; the fallback drops every connection.
struct Offering {
  // The handler runs after the constructor has returned, so it captures url and len by value; a
  // captured reference to url could outlive the caller's temporary string.
  Offering(const std::string& url, std::uint64_t len)
      : primary([=](const RecordedRequest&) { return Reply::answer(200, answer_body(url, len)); },
                test_support::test_pki_tls("localhost")),
        fallback([](const RecordedRequest&) { return Reply::drop(); }) {}

  // Since the fallback answers nothing, an update that succeeds with this pair must have had its
  // answer from the primary, over TLS.
  TestServer primary;
  TestServer fallback;
};

// Runs each case in a fresh directory, as the driver runs the procedure in the launcher home.
class DownloadBootstrap : public testing::Test {
 protected:
  // The old directory is read before the change, and home_ is declared first so that it exists by
  // then. Relative names in the tests and in the procedure, such as "launcher.lck", therefore fall
  // into home_. The destructor's body runs before the members are destroyed, so the process has
  // left the directory by the time home_ goes.
  DownloadBootstrap() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(home_.path());
  }
  ~DownloadBootstrap() override { std::filesystem::current_path(previous_); }

  // Shorter than the built-in limits so that a stall costs little, yet far beyond what a
  // loopback exchange needs on a busy machine.
  UpdateSettings settings(const TestServer& primary, const TestServer& fallback) const {
    // The fallback's endpoint ends in a slash on purpose: the procedure appends
    // "/update-check.php", and a test expects the double slash that results. The five tries
    // reappear in the expected logs and request counts. Without update_keys the file is installed
    // with no request for a signature; tests that need the check set the keys themselves.
    return {
        .primary_endpoint = primary.url(""),
        .fallback_endpoint = fallback.url("/"),
        .check = {10s, 2s},
        .download = {10s, 2s},
        .tries = 5,
        .ca_file = test_support::test_pki_file("ca.pem"),
        .update_keys = std::nullopt,
    };
  }

  // Runs the procedure to its end in a child process, which ends with the failure box on
  // standard error after its log records. A child, not a death test: a fork of this process
  // would copy the servers' threads' locks in whatever state they are.
  test_support::ProcessResult download_failing(const TestServer& primary,
                                               const TestServer& fallback,
                                               const std::string& target,
                                               const std::string& update_key = "") const {
    // The helper reads its arguments by position: primary, fallback, CA file, target and then the
    // optional key. Both display variables are taken out of its environment, so that the failure
    // text goes to standard error and no window waits for a player. The working directory is
    // home_, where the lock files belong.
    test_support::ProcessOptions options{
        .args = {primary.url(""), fallback.url("/"), test_support::test_pki_file("ca.pem"), target},
        .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
        .cwd = home_.path(),
    };
    if (!update_key.empty())
      options.args.push_back(update_key);
    return test_support::run_process(DOWNLOAD_FAILURE_HELPER_PATH, options);
  }

  test_support::TempDir home_;
  std::filesystem::path previous_;
};

// The launcher that fetches a new bootstrap is itself running, so its own lock must not stop it.
// For the bootstrap as caller the same held lock is a failure, LauncherRunning, which a later test
// covers.
TEST_F(DownloadBootstrap, LauncherReplacesTheBootstrapWhateverHoldsTheLauncherLock) {
  TestServer files([](const RecordedRequest&) { return Reply::answer(200, "new bootstrap"); });
  // The announced length is 5 while the body has 13 bytes, to show that len is not used to cut or
  // refuse the file.
  const Offering server(files.url("/bootstrap"), 5);
  const int held = ::open("launcher.lck", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A flock belongs to the open file, not to the process, so this descriptor conflicts with one
  // that the procedure would open itself, although both are in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  // Neither bin nor bin/x86_64 exists yet in the fresh directory; the procedure has to make them.
  const std::string target = home_ / "bin/x86_64/bootstrap";
  testing::internal::CaptureStdout();
  EXPECT_TRUE(download(settings(server.primary, server.fallback), shared::Caller::Launcher,
                       std::nullopt, target)
                  .has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bootstrap update available. Downloading...\n");
  ::close(held);

  // This must stop the test on a mismatch, since the next check indexes the first request.
  ASSERT_EQ(server.primary.requests().size(), 1u);
  // The whole body is compared, so the order of the keys and the null for an absent launcher are
  // fixed too. Only the system's name is worked out at run time, which lets the test run on each
  // platform.
  EXPECT_EQ(
      server.primary.requests()[0].body,
      R"({"bootstrap":{"path":"/opt/game/bootstrap","hash":"0123456789abcdef0123456789abcdef01234567","len":123456},"launcher":null,"os":")" +
          shared::os::get_name(shared::os::determine().first) +
          R"(","is_64_bit":true,"from_launcher":true})");
  EXPECT_TRUE(server.fallback.requests().empty());
  // A body longer than len is taken as it is; the missing parents were made.
  EXPECT_EQ(test_support::read_file(target), "new bootstrap");
  EXPECT_EQ(mode_of(target), 0755);
  // The download is written beside the target under another name, which must be gone after the
  // install, while the lock file stays behind.
  EXPECT_FALSE(std::filesystem::exists(target + ".download"));
  EXPECT_TRUE(std::filesystem::exists("bootstrap-download.lck"));
}

TEST_F(DownloadBootstrap, StalledPrimaryFallsBackAndACutOffTryIsRetriedAtOnce) {
  // The handler runs on the server's side while the test waits in the download, hence the atomic
  // counter.
  std::atomic<int> tries = 0;
  TestServer files([&](const RecordedRequest&) {
    if (++tries == 1) {
      // The head promises 11 bytes, but only 3 come before the hour's pause. The client can't take
      // the body as complete, and only its own time limit ends the try; the second request then
      // gets a full answer.
      return Reply()
          .send(test_support::response_head(200, {{"content-length", "11"}}) + "new")
          .pause(1h);
    }
    return Reply::answer(200, "new launcher");
  });
  // The connection is accepted but never answered, so it is a time limit, not a refused
  // connection, that must send the procedure to the fallback.
  TestServer primary([](const RecordedRequest&) { return Reply::stall(); },
                     test_support::test_pki_tls("localhost"));
  // The update server's status is not looked at.
  TestServer fallback([&](const RecordedRequest&) {
    return Reply::answer(404, answer_body(files.url("/launcher"), 12));
  });
  // The old file has mode 0700, so the 0755 checked at the end must have been set by the procedure
  // and can't be left over from the file it replaced.
  test_support::write_file(home_ / "launcher", "old launcher", 0700);
  // The hash is not that of the file's contents. It must reach the server unchanged, which shows
  // that the caller's signature is passed on and not worked out anew.
  const FileSignature launcher{home_ / "launcher", "ffffffffffffffffffffffffffffffffffffffff", 12};

  testing::internal::CaptureStdout();
  EXPECT_TRUE(
      download(settings(primary, fallback), shared::Caller::Bootstrap, launcher, home_ / "launcher")
          .has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), test_support::downloading);

  ASSERT_EQ(fallback.requests().size(), 1u);
  // The first slash is the end of the endpoint, the second the start of the path; the endpoint is
  // joined as it is, without tidying.
  EXPECT_EQ(fallback.requests()[0].target, "//update-check.php");
  EXPECT_THAT(
      fallback.requests()[0].body,
      testing::HasSubstr(R"("launcher":{"path":")" + home_ / "launcher" +
                         R"(","hash":"ffffffffffffffffffffffffffffffffffffffff","len":12})"));
  // One request for the try that was cut off and one for the next: a second success or a needless
  // third try would show here.
  EXPECT_EQ(files.requests().size(), 2u);
  EXPECT_EQ(test_support::read_file(home_ / "launcher"), "new launcher");
  EXPECT_EQ(mode_of(home_ / "launcher"), 0755);
  EXPECT_FALSE(std::filesystem::exists(home_ / "launcher.download"));
}

// What the player reads of a download is the program's, for either caller: the line on
// standard output and the progress window's title.
TEST_F(DownloadBootstrap, ShowsTheProgramsLineAndProgressTitleForEitherCaller) {
  if (shared::os::determine().first != shared::os::Os::Linux)
    GTEST_SKIP() << "only Linux has a progress window";
  const struct {
    shared::Caller caller;
    std::string line;
    std::string title;
  } cases[] = {
      {shared::Caller::Bootstrap, "Launcher update available. Downloading...\n",
       "Загрузка обновления лаунчера..."},
      {shared::Caller::Launcher, "Bootstrap update available. Downloading...\n",
       "Загрузка обновления прелоадера..."},
  };
  // The caller is not what is updated: the bootstrap fetches the launcher, and the launcher
  // fetches the bootstrap. The fake, the servers and the captured output are made afresh for each
  // caller, so one case can't pass on what the other left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const test_support::FakeZenity zenity;
    TestServer files([](const RecordedRequest&) { return Reply::answer(200, "new file"); });
    const Offering server(files.url("/file"), 8);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(download(settings(server.primary, server.fallback), c.caller, std::nullopt,
                         home_ / "installed")
                    .has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    // The arguments are looked at only once the fake has ended; a window still open after the
    // download would be a failure of its own.
    ASSERT_TRUE(zenity.ended());
    // The newlines on both sides make the title match as one whole argument, so a longer title
    // that merely begins the same way fails.
    EXPECT_THAT(zenity.args(), testing::HasSubstr("\n--title=" + c.title + "\n"));
  }
}

TEST_F(DownloadBootstrap, NoUpdateTouchesNothing) {
  const Offering server("", 5);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(download(settings(server.primary, server.fallback), shared::Caller::Bootstrap,
                       std::nullopt, home_ / "launcher")
                  .has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The directory must be wholly empty: neither the lock files nor a partial download may be made
  // before the server has offered something.
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

// Whether another open file could take the lock on path now.
bool lock_is_free(const std::string& path) {
  // The file is opened anew, as flock only conflicts between separate open files. O_CREAT lets the
  // question be asked before anyone has made the lock file.
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(file, 0);
  // LOCK_NB makes a held lock come back as an error at once, where a plain flock would wait. If
  // the lock is taken here, closing the file gives it up again, so asking leaves nothing locked.
  const bool free = ::flock(file, LOCK_EX | LOCK_NB) == 0;
  ::close(file);
  return free;
}

TEST_F(DownloadBootstrap, EachFailureComesBackAsItsKind) {
  using Kind = shared::UpdateFailure::Kind;
  TestServer files([](const RecordedRequest&) { return Reply::answer(404, "gone"); });
  // A row describes what the fallback does and which lock the test holds. The kind must match
  // exactly, but the detail is only searched for, since it can hold ports and system texts that
  // differ from run to run.
  struct Case {
    const char* name;
    std::function<Reply(const RecordedRequest&)> fallback;  // the primary drops every connection
    const char* held_lock;                                  // by this test, or none
    Kind kind;
    std::string detail;  // a part of it
  };
  // The offered file answers 404, so even with both locks free the procedure gets past the check
  // and fails in the download.
  const std::string offer = answer_body(files.url("/launcher"), 5);
  const Case cases[] = {
      {"no connection", [](const RecordedRequest&) { return Reply::drop(); }, nullptr,
       Kind::NoConnection, "Error("},
      {"no update check's answer",
       [](const RecordedRequest&) { return Reply::answer(200, "<html>"); }, nullptr,
       Kind::BadAnswer, "Json"},
      {"download failed", [&](const RecordedRequest&) { return Reply::answer(200, offer); },
       nullptr, Kind::DownloadFailed, home_ / "launcher"},
      {"downloading elsewhere", [&](const RecordedRequest&) { return Reply::answer(200, offer); },
       "bootstrap-download.lck", Kind::DownloadingElsewhere, ""},
      {"launcher running", [&](const RecordedRequest&) { return Reply::answer(200, offer); },
       "launcher.lck", Kind::LauncherRunning, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer primary([](const RecordedRequest&) { return Reply::drop(); });
    TestServer fallback(c.fallback);
    // The name is relative and so lies in home_, where the procedure looks for its locks. The -1
    // marks a case without a lock, so that nothing is closed below.
    const int held = c.held_lock ? ::open(c.held_lock, O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (c.held_lock) {
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }

    testing::internal::CaptureStdout();
    // The result must die with each round of the loop. After "download failed" it still holds
    // bootstrap-download.lck, and the next case takes that very lock with LOCK_NB; kept any
    // longer, the result would make that ASSERT fail.
    shared::UpdateResult<> result = download(settings(primary, fallback), shared::Caller::Bootstrap,
                                             std::nullopt, home_ / "launcher");
    testing::internal::GetCapturedStdout();
    // The lock is given up before the checks, because a failing ASSERT leaves the function at once
    // and would skip the close.
    if (held >= 0)
      ::close(held);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_THAT(result.error().detail, testing::HasSubstr(c.detail));
    // The recorded place must be in a source file, not in a header through which the failure was
    // merely passed.
    EXPECT_THAT(result.error().where.file_name(), testing::EndsWith(".cpp"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "launcher"));
  }
}

TEST_F(DownloadBootstrap, FailedDownloadHoldsItsLockUntilTheFailureIsGone) {
  TestServer files([](const RecordedRequest&) { return Reply::answer(404, "gone"); });
  const Offering server(files.url("/launcher"), 5);
  testing::internal::CaptureStdout();
  // The optional lets the test end the result's life at a chosen point with reset(), between the
  // two looks at the lock.
  std::optional<shared::UpdateResult<>> result =
      download(settings(server.primary, server.fallback), shared::Caller::Bootstrap, std::nullopt,
               home_ / "launcher");
  // The line is printed before the outcome is known, so a failed download shows it as well.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), test_support::downloading);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, shared::UpdateFailure::Kind::DownloadFailed);
  // While the player reads of it, no other bootstrap starts a download.
  EXPECT_FALSE(lock_is_free("bootstrap-download.lck"));
  // The lock goes with the failure itself, so whoever drops the result early also lets another
  // bootstrap start.
  result.reset();
  EXPECT_TRUE(lock_is_free("bootstrap-download.lck"));
}

TEST_F(DownloadBootstrap, FailedTriesAreLoggedOnceBeforeTheBox) {
  TestServer files([](const RecordedRequest&) { return Reply::answer(404, "<html>gone</html>"); });
  const Offering server(files.url("/l"), 1);
  // The path has a space and quotes in it to show how it is printed: both the log and the box put
  // it in quotes and write each inner quote as \".
  const std::string target = home_ / "game \"one\"/launcher";

  const test_support::ProcessResult run = download_failing(server.primary, server.fallback, target);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, test_support::downloading);
  // The text is compared in full, so five failed tries must give exactly one log record, followed
  // by the box's text.
  EXPECT_EQ(run.err, "log shared: Error downloading remote file `\"" + home_.path() +
                         "/game \\\"one\\\"/launcher\"` after 5 tries: Error(Status(404), \"" +
                         files.url("/l") +
                         "\")\n"
                         "Ошибка: Не удалось загрузить удалённый файл после пяти попыток: \"" +
                         home_.path() +
                         "/game \\\"one\\\"/launcher\". \n"
                         "Проверьте интернет-соединение, отключите антивирус и брандмауер\n");
  // The count in the log is checked against what the server saw: a 404 is tried again like any
  // other failure, without giving up early.
  EXPECT_EQ(files.requests().size(), 5u);
}

// The good path with a key: the signature is fetched first, the release after it, and both end up
// beside each other on the disk.
TEST_F(DownloadBootstrap, SignedReleaseIsInstalledForEitherCaller) {
  // The keys and the signed sources live in a directory of their own, apart from home_, where the
  // procedure works.
  const test_support::TempDir keys;
  const MinisignKey key(keys.path(), "update");
  // Many pieces, so that the hash runs over more than one.
  const std::string release = random_bytes(100000, 7);
  test_support::write_file(keys / "release", release);
  struct Case {
    const char* name;
    bool from_launcher;
    MinisignKey::Algorithm algorithm;
    bool gzip_coded_and_signature_moved;
  };
  const Case cases[] = {
      {"launcher", false, MinisignKey::Algorithm::Hashed, false},
      {"bootstrap, gzip-coded, signature redirected", true, MinisignKey::Algorithm::Hashed, true},
      {"legacy signature", false, MinisignKey::Algorithm::Legacy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature names the file it is for, and the procedure checks that name against what its
    // caller fetches. A launcher as caller fetches the bootstrap, so the name must follow
    // from_launcher or the case would be refused.
    const std::string signature =
        key.sign_release(keys / "release", c.algorithm, c.from_launcher ? "bootstrap" : "launcher");
    // The handler refers to signature, release and c. They are declared before the server and so
    // outlive it, which must stay so if lines are moved.
    TestServer files([&](const RecordedRequest& request) {
      // The signature was made over the plain file, so the download must be unpacked before it is
      // hashed and stored; the installed file is compared with the plain bytes below.
      if (request.target == "/release" && c.gzip_coded_and_signature_moved)
        return Reply::answer(200, test_support::gzip(release), {{"content-encoding", "gzip"}});
      if (request.target == "/release")
        return Reply::answer(200, release);
      if (request.target == "/release.minisig" && c.gzip_coded_and_signature_moved)
        return Reply::redirect(302, "/signatures/release.minisig");
      return Reply::answer(200, signature);
    });
    const Offering server(files.url("/release"), release.size());
    UpdateSettings update_settings = settings(server.primary, server.fallback);
    // A key that can't be parsed throws from value() and fails the test here, before a download
    // without the intended key could mislead.
    update_settings.update_keys = KeyList(PublicKey::parse(key.public_key()).value());
    const std::string target = home_ / "installed";
    test_support::write_file(target, "old", 0700);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(download(update_settings,
                         c.from_launcher ? shared::Caller::Launcher : shared::Caller::Bootstrap,
                         std::nullopt, target)
                    .has_value());
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(test_support::read_file(target), release);
    EXPECT_EQ(mode_of(target), 0755);
    EXPECT_FALSE(std::filesystem::exists(target + ".download"));
    // The signature stays beside the installed file, byte for byte, because later updates compare
    // their signing time with the one in it.
    EXPECT_EQ(test_support::read_file(target + ".minisig"), signature);
    EXPECT_FALSE(std::filesystem::exists(target + ".minisig.download"));
    // A redirect shows up as one more request, between the signature and the release. The release
    // must come last, as its body is fetched only after the signature has passed its own checks.
    std::vector<std::string> expected_targets = {"/release.minisig"};
    if (c.gzip_coded_and_signature_moved)
      expected_targets.push_back("/signatures/release.minisig");
    expected_targets.push_back("/release");
    EXPECT_EQ(targets(files), expected_targets);
    ASSERT_GE(files.requests().size(), 2u);
    // The request is compared byte for byte, so the order and lower case of the header names
    // count, and a header added by the HTTP code would show.
    EXPECT_EQ(files.requests()[0].raw,
              "GET /release.minisig HTTP/1.1\r\n"
              "host: 127.0.0.1:" +
                  std::to_string(files.port()) +
                  "\r\n"
                  "user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
                  "Gecko) Chrome/51.0.2704.103 Safari/537.36\r\n"
                  "accept: */*\r\n"
                  "accept-encoding: gzip\r\n\r\n");
  }
}

TEST_F(DownloadBootstrap, BadSignatureFailsEveryTryAndTheLogNamesTheReason) {
  const test_support::TempDir keys;
  // Both keys are made in one directory, and the names keep their files apart.
  const MinisignKey key(keys.path(), "update");
  const MinisignKey other(keys.path(), "other");
  const std::string release = "#!/bin/sh\necho new launcher\n";
  test_support::write_file(keys / "release", release);
  const std::string signature = key.sign_release(keys / "release");
  const std::string other_signature = other.sign_release(keys / "release");
  // Valid signatures by the key, of this very file, but not of the launcher for this platform.
  const std::string for_macos =
      key.sign_release(keys / "release", MinisignKey::Algorithm::Hashed, "launcher", "macos");
  const std::string for_the_bootstrap =
      key.sign_release(keys / "release", MinisignKey::Algorithm::Hashed, "bootstrap");
  const std::string minisigns_default = key.sign(keys / "release");
  // The comment does name the launcher's system, but it doesn't begin with a timestamp. Without a
  // signing time an older release could not be told from a newer one, so it is refused.
  const std::string without_time =
      key.sign(keys / "release", MinisignKey::Algorithm::Hashed, "launcher 1.0\tos:linux");

  // Each row is served for five tries and must fail them all with the same reason. In the changed
  // release "new" became "NEW", so its length is unchanged and only the signature can tell. The
  // last row is one byte over the limit of 65536.
  struct Case {
    const char* name;
    std::string served_release;
    int signature_status;
    std::string served_signature;
    std::string reason;
    // True only for the changed release: its signature is sound in itself, so the mismatch can't
    // be seen until the file has come. In the other rows the body is never asked for.
    bool release_requested = false;  // only once the signature passes its own checks
  };
  // One server serves all cases, so its handler reads the row through this pointer. It is null
  // until the loop sets it, which is before a child is started, and it changes only between
  // children, when no request is under way.
  const Case* current = nullptr;
  TestServer files([&](const RecordedRequest& request) {
    if (request.target == "/release")
      return Reply::answer(200, current->served_release);
    return Reply::answer(current->signature_status, current->served_signature);
  });
  // The port is known only once the server exists, and the expected reasons contain it, so the
  // table has to come after the server.
  const std::string signature_url = files.url("/release.minisig");
  const Case cases[] = {
      {"valid signature in a 404 page", release, 404, signature,
       "no signature: HTTP 404 from \"" + signature_url + "\""},
      {"a page instead of a signature", release, 200, "<html>welcome</html>",
       "malformed signature file: no untrusted comment line"},
      {"signed by another key", release, 200, other_signature,
       "key id differs: signed by key " + other.key_id() + ", expected key " + key.key_id()},
      {"changed after signing", "#!/bin/sh\necho NEW launcher\n", 200, signature,
       "signature does not match", true},
      {"trusted comment changed", release, 200,
       with_trusted_comment(signature, "timestamp:4102444800\tfile:release\thashed"),
       "trusted comment signature does not match"},
      {"truncated signature", release, 200, signature.substr(0, signature.size() / 2),
       "malformed signature file: signature line is not valid base64"},
      {"signed for another platform", release, 200, for_macos,
       "trusted comment names os:macos, not os:linux"},
      {"signed as the bootstrap", release, 200, for_the_bootstrap,
       "trusted comment names file:bootstrap, not file:launcher"},
      // "timestamp:<now>\tfile:release\thashed"
      {"minisign's default comment", release, 200, minisigns_default,
       "trusted comment names file:release, not file:launcher"},
      {"no signing time", release, 200, without_time,
       "trusted comment does not start with a timestamp"},
      {"signature too large", release, 200, std::string(64 * 1024 + 1, 'x'),
       "no signature: Error(Io(Custom { kind: InvalidData, error: \"body longer than 65536 "
       "bytes\" }))"},
  };
  const Offering server(files.url("/release"), release.size());
  const std::string target = home_ / "launcher";
  test_support::write_file(target, "old launcher", 0755);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    // The server keeps the requests of the earlier cases too. This count marks where the ones of
    // this case begin.
    const std::size_t before = files.requests().size();
    const test_support::ProcessResult run =
        download_failing(server.primary, server.fallback, target, key.public_key());
    EXPECT_EQ(run.exit_status, 255);
    // Only the start is compared, since the box goes on with its advice to the player. The reason
    // must stand directly after "after 5 tries: ", so a log that names another cause fails.
    EXPECT_THAT(run.err,
                testing::StartsWith("log shared: Error downloading remote file `\"" + target +
                                    "\"` after 5 tries: " + c.reason +
                                    "\n"
                                    "Ошибка: Не удалось загрузить удалённый файл после пяти "
                                    "попыток: \"" +
                                    target + "\". \n"));
    std::vector<std::string> expected_targets;
    // The signature is fetched anew in each try and not kept from the one before: five requests
    // for most rows, ten in turns for the row that also gets the release.
    for (int attempt = 0; attempt < 5; ++attempt) {
      expected_targets.push_back("/release.minisig");
      if (c.release_requested)
        expected_targets.push_back("/release");
    }
    std::vector<std::string> seen = targets(files);
    EXPECT_EQ(std::vector(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              expected_targets);
    // After the failed tries the old file still works as before, with its contents and mode, and
    // neither a partial download nor the refused signature lies beside it.
    EXPECT_EQ(test_support::read_file(target), "old launcher");
    EXPECT_EQ(mode_of(target), 0755);
    EXPECT_FALSE(std::filesystem::exists(target + ".download"));
    EXPECT_FALSE(std::filesystem::exists(target + ".minisig"));
  }
}

// What is verified is the file as it lies on the disk, read back through its descriptor, not
// the bytes that came: bytes that another program adds to the file while the release comes
// fail the signature, each try, with the text of any other signature of another file.
TEST_F(DownloadBootstrap, AFileChangedBehindTheWriterIsRefused) {
  const test_support::TempDir keys;
  const MinisignKey key(keys.path(), "update");
  const std::string release = random_bytes(1 << 20, 3);
  test_support::write_file(keys / "release", release);
  const std::string signature = key.sign_release(keys / "release");
  // For a release of 1048576 bytes this is 524288. The change is made after that much is on the
  // disk and before the rest comes, so the writer is in the middle of its work.
  const std::size_t half = release.size() / 2;
  // The first half, then a pause in which the file is changed, then the rest.
  TestServer files([&](const RecordedRequest& request) {
    if (request.target == "/release.minisig")
      return Reply::answer(200, signature);
    // The release comes complete and unaltered, so a check of the received bytes alone would pass.
    // The pause of 300 ms leaves the thread, which looks about once a millisecond, ample time to
    // find the file in each try.
    return Reply()
        .send(
            test_support::response_head(200, {{"content-length", std::to_string(release.size())}}))
        .send(release.substr(0, half))
        .pause(300ms)
        .send(release.substr(half));
  });
  const Offering server(files.url("/release"), release.size());
  const std::string target = home_ / "launcher";
  test_support::write_file(target, "old launcher", 0755);

  // Once each try's file holds the first half, a byte beyond where the release will end.
  std::atomic<bool> done = false;
  // The byte goes to offset 1048676, beyond the release, so none of the release's own bytes
  // overwrite it. The file is then 1048677 bytes long, which the upper bound excludes, so each
  // file is changed once. Each try makes a new, shorter file, which is picked up again.
  std::thread changer([&] {
    while (!done) {
      struct stat info;
      const std::string download = target + ".download";
      // Once for each file: the changed one is longer than the release.
      if (::stat(download.c_str(), &info) == 0 && static_cast<std::size_t>(info.st_size) >= half &&
          static_cast<std::size_t>(info.st_size) <= release.size()) {
        // There is no O_CREAT here: if the download was removed since the stat, the open fails and
        // the loop goes on, without leaving a file of its own making.
        const int file = ::open(download.c_str(), O_WRONLY | O_CLOEXEC);
        if (file >= 0) {
          EXPECT_EQ(::pwrite(file, "x", 1, static_cast<off_t>(release.size()) + 100), 1);
          ::close(file);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const test_support::ProcessResult run =
      download_failing(server.primary, server.fallback, target, key.public_key());
  // The thread uses local variables and must be joined before they go; destroying a thread still
  // joinable would end the process. That is why no ASSERT, which could return early, stands
  // between its start and the join.
  done = true;
  changer.join();
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_THAT(run.err,
              testing::StartsWith("log shared: Error downloading remote file `\"" + target +
                                  "\"` after 5 tries: signature does not match\n"));
  // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of random bytes, should
  // the release have been installed after all.
  EXPECT_TRUE(test_support::read_file(target) == "old launcher");
  EXPECT_FALSE(std::filesystem::exists(target + ".download"));
}

TEST_F(DownloadBootstrap, ReleaseSignedBeforeTheInstalledOneIsRefusedBeforeItsBody) {
  const test_support::TempDir keys;
  const MinisignKey key(keys.path(), "update");
  const MinisignKey other(keys.path(), "other");
  test_support::write_file(keys / "installed", "installed launcher");
  test_support::write_file(keys / "release", "offered launcher");
  // 2026-12-20T12:00:00Z and a day before.
  constexpr std::uint64_t installed_at = 1797768000;
  constexpr std::uint64_t day = 86400;

  // A kept signature holds a release back only if the same key made it, for the same file and
  // system, with a timestamp, and that time is later than the offered one. The same second is
  // accepted, so a release can be installed again. Only the last row meets all of this: the offer
  // is a day older.
  struct Case {
    const char* name;
    std::string kept;     // at <target>.minisig
    std::string offered;  // the release's signature
    bool installed;
  };
  const Case cases[] = {
      {"signed a day later", key.sign_at(keys / "installed", installed_at),
       key.sign_at(keys / "release", installed_at + day), true},
      {"signed at the same second", key.sign_at(keys / "installed", installed_at),
       key.sign_at(keys / "release", installed_at), true},
      {"nothing kept", "", key.sign_at(keys / "release", installed_at - day), true},
      {"kept one signed by another key", other.sign_at(keys / "installed", installed_at),
       key.sign_at(keys / "release", installed_at - day), true},
      {"kept one without a timestamp",
       key.sign(keys / "installed", MinisignKey::Algorithm::Hashed, "launcher 2.0"),
       key.sign_at(keys / "release", installed_at - day), true},
      // Kept for another release, by a bootstrap that installed whatever the key had signed:
      // it holds nothing back.
      {"kept one for another platform, signed later",
       key.sign_at(keys / "installed", installed_at + day, "launcher", "macos"),
       key.sign_at(keys / "release", installed_at), true},
      {"kept one of minisign's default, signed later", key.sign(keys / "installed"),
       key.sign_at(keys / "release", installed_at), true},
      {"signed a day before", key.sign_at(keys / "installed", installed_at),
       key.sign_at(keys / "release", installed_at - day), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer files([&](const RecordedRequest& request) {
      if (request.target == "/release")
        return Reply::answer(200, "offered launcher");
      return Reply::answer(200, c.offered);
    });
    // The length is that of "offered launcher", 16 bytes; it is the same for all rows, as only the
    // signatures differ.
    const Offering server(files.url("/release"), 16);
    UpdateSettings update_settings = settings(server.primary, server.fallback);
    update_settings.update_keys = KeyList(PublicKey::parse(key.public_key()).value());
    const std::string target = home_ / "launcher";
    test_support::write_file(target, "installed launcher", 0755);
    // All cases use one target, so the signature that the case before installed or kept must go
    // first, or it would decide this one. Removing a file that isn't there is no error.
    std::filesystem::remove(target + ".minisig");
    if (!c.kept.empty())
      test_support::write_file(target + ".minisig", c.kept);

    // Accepted rows run in this process. The refused one needs the log and the box, so it runs in
    // the child below.
    if (c.installed) {
      testing::internal::CaptureStdout();
      EXPECT_TRUE(
          download(update_settings, shared::Caller::Bootstrap, std::nullopt, target).has_value());
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(test_support::read_file(target), "offered launcher");
      // The offered signature replaces the kept one even when it is older, as in the rows where
      // the kept one doesn't count. From then on its time is the one that the next offer is
      // compared with.
      EXPECT_EQ(test_support::read_file(target + ".minisig"), c.offered);
      continue;
    }
    const test_support::ProcessResult run =
        download_failing(server.primary, server.fallback, target, key.public_key());
    EXPECT_EQ(run.exit_status, 255);
    // Both times are written out in the log: 1797768000 is noon on 20 December, and 86400 seconds
    // less is noon on the 19th.
    EXPECT_THAT(run.err,
                testing::StartsWith("log shared: Error downloading remote file `\"" + target +
                                    "\"` after 5 tries: the release was signed at "
                                    "2026-12-19T12:00:00Z, before the installed one, "
                                    "signed at 2026-12-20T12:00:00Z\n"));
    // The server is new for each case, so its whole list is this run's. Five requests for the
    // signature and none for the release show that the time is checked before any of the body is
    // fetched.
    EXPECT_EQ(targets(files), std::vector<std::string>(5, "/release.minisig"));
    EXPECT_EQ(test_support::read_file(target), "installed launcher");
    // The kept signature must survive the refusal, or the next start would have nothing to compare
    // with and would accept the older release.
    EXPECT_EQ(test_support::read_file(target + ".minisig"), c.kept);
  }
}

}  // namespace
