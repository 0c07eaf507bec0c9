// The real client_bootstrap against the test build's update endpoints, with the real time
// limits: https://localhost:28443 (primary) and http://127.0.0.1:28080/ (fallback); and
// client_bootstrap_signed, the same with the test build's update key, whose secret half is in
// <build>/update-key.
#include <fcntl.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"
#include "support/bootstrap_fixture.h"
#include "support/minisign_key.h"
#include "support/process.h"
#include "support/sample_launchers.h"
#include "support/syslog_socket.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using test_support::downloading;
using test_support::new_launcher;
using test_support::old_launcher;
using test_support::ProcessResult;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;
using testing::MatchesRegex;
using testing::StartsWith;

const std::string browser =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36";
const std::string download_failure_box =
    "Ошибка: Не удалось загрузить удалённый файл после пяти попыток: \"{}\". \n"
    "Проверьте интернет-соединение, отключите антивирус и брандмауер\n";

// A GET as the bootstrap sends it, header for header.
std::string get_request(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nhost: " + host + "\r\nuser-agent: " + browser +
         "\r\naccept: */*\r\naccept-encoding: gzip\r\n\r\n";
}

std::string signature_json(const std::string& path) {
  const std::string contents = test_support::read_file(path);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return R"({"path":")" + path + R"(","hash":")" + hex + R"(","len":)" +
         std::to_string(contents.size()) + "}";
}

std::string no_update() {
  return R"({"url":"","len":5})";
}

std::string offer(const std::string& url, std::size_t len) {
  return R"({"url":")" + url + R"(","len":)" + std::to_string(len) + "}";
}

mode_t mode_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

std::vector<std::string> targets(const TestServer& server) {
  std::vector<std::string> targets;
  for (const RecordedRequest& request : server.requests())
    targets.push_back(request.target);
  return targets;
}

std::string with_path(std::string text, const std::string& path) {
  return text.replace(text.find("{}"), 2, path);
}

// A player's home with an installed launcher, and the bootstrap run in it.
class UpdateE2e : public testing::Test {
 protected:
  UpdateE2e() {
    std::filesystem::create_directory(dir());
    test_support::write_file(launcher(), old_launcher, 0755);
  }

  std::string dir() const { return home_ / ".velmorance"; }
  std::string launcher() const { return dir() + "/launcher"; }

  // No display: the message box goes to standard error.
  test_support::ProcessOptions options() const {
    test_support::ProcessOptions options;
    options.env = {
        {"HOME", home_.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    options.timeout = 120s;
    return options;
  }

  ProcessResult run_bootstrap(const std::string& program = CLIENT_BOOTSTRAP_PATH) const {
    return test_support::run_process(program, options());
  }

  // A fallback that offers /launcher and serves release there, and its signature as it is
  // told: by default none.
  static std::unique_ptr<TestServer> serve(std::string release, int signature_status = 404,
                                           std::string signature = "<html>not found</html>") {
    return test_support::serve_fallback([=](const RecordedRequest& request) {
      if (request.target == "/launcher")
        return Reply::answer(200, release);
      if (request.target == "/launcher.minisig")
        return Reply::answer(signature_status, signature);
      return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", release.size()));
    });
  }

  // The launcher is still the old one and still starts.
  void expect_old_launcher_intact() const {
    EXPECT_EQ(test_support::read_file(launcher()), old_launcher);
    EXPECT_EQ(mode_of(launcher()), 0755);
    EXPECT_FALSE(std::filesystem::exists(launcher() + ".download"));
    EXPECT_EQ(test_support::run_process(launcher()).out, "old launcher ran\n");
  }

  test_support::TempDir home_;
};

TEST_F(UpdateE2e, PrimaryIsAskedWithTheExactRequestAndNoUpdateIsDue) {
  auto primary = test_support::serve_primary(
      [](const RecordedRequest&) { return Reply::answer(200, no_update()); });
  auto fallback = test_support::serve_fallback(
      [](const RecordedRequest&) { return Reply::answer(200, no_update()); });

  const ProcessResult run = run_bootstrap();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "old launcher ran\n");
  EXPECT_EQ(run.err, "");

  const std::string body =
      R"({"bootstrap":)" +
      signature_json(std::filesystem::canonical(CLIENT_BOOTSTRAP_PATH).string()) +
      R"(,"launcher":)" + signature_json(launcher()) + R"(,"os":")" +
      shared::os::get_name(shared::os::determine().first) +
      R"(","is_64_bit":true,"from_launcher":false})";
  ASSERT_EQ(primary->requests().size(), 1u);
  EXPECT_EQ(primary->requests()[0].raw,
            "POST /update-check.php HTTP/1.1\r\n"
            "host: localhost:28443\r\n"
            "content-type: application/json\r\n"
            "user-agent: " +
                browser +
                "\r\n"
                "accept: */*\r\n"
                "accept-encoding: gzip\r\n"
                "content-length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(fallback->requests().empty());
  // Nothing printed, nothing locked, nothing written.
  EXPECT_EQ(test_support::read_file(launcher()), old_launcher);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 1);
}

TEST_F(UpdateE2e, UnreachableOrUntrustedPrimaryFallsBack) {
  for (const bool untrusted : {false, true}) {
    SCOPED_TRACE(untrusted ? "untrusted certificate" : "nothing listening");
    std::unique_ptr<TestServer> primary;
    if (untrusted) {
      primary = test_support::serve_primary(
          [](const RecordedRequest&) { return Reply::answer(200, no_update()); }, "untrusted");
    }
    auto fallback = test_support::serve_fallback(
        [](const RecordedRequest&) { return Reply::answer(200, no_update()); });

    const ProcessResult run = run_bootstrap();
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "old launcher ran\n");
    EXPECT_EQ(run.err, "");
    if (primary) {
      EXPECT_TRUE(primary->requests().empty());
    }
    ASSERT_EQ(fallback->requests().size(), 1u);
    EXPECT_EQ(fallback->requests()[0].target, "//update-check.php");
    EXPECT_EQ(fallback->requests()[0].header("host"), "127.0.0.1:28080");
  }
}

// A failed check goes to the system log: the primary's as a warning even when the fallback
// answers, the fallback's as an error; a proxy's password never.
TEST_F(UpdateE2e, FailedChecksGoToTheSystemLogWithoutProxyPasswords) {
  if (!test_support::syslog_capture_available())
    GTEST_SKIP() << "no mount namespace for a /dev/log of the test's own";
  const test_support::RefusingPort refusing;
  const std::string proxy = "http://player:hunter2@127.0.0.1:" + std::to_string(refusing.port());
  struct Row {
    const char* name;
    bool untrusted_primary;
    std::optional<std::string> proxy;
    std::vector<std::string> records;  // patterns, in order: the priority, then the text
  };
  const std::string primary_failed =
      R"(shared: Update check at "https://localhost:28443/update-check\.php" failed, asking )"
      "the fallback: ";
  const std::string fallback_failed =
      R"(shared: Update check at "http://127\.0\.0\.1:28080//update-check\.php" failed: )";
  // The connection that failed was the proxy's.
  const std::string at_proxy =
      R"(Error\(Failed to connect to 127\.0\.0\.1 port )" + std::to_string(refusing.port()) + " .*";
  const Row rows[] = {
      {"untrusted primary", true, std::nullopt, {"12 " + primary_failed + ".*certificate.*"}},
      {"both behind a proxy that refuses",
       false,
       proxy,
       {"12 " + primary_failed + at_proxy, "11 " + fallback_failed + at_proxy}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TestServer> primary;
    if (row.untrusted_primary) {
      primary = test_support::serve_primary(
          [](const RecordedRequest&) { return Reply::answer(200, no_update()); }, "untrusted");
    }
    auto fallback = test_support::serve_fallback(
        [](const RecordedRequest&) { return Reply::answer(200, no_update()); });
    auto run_options = options();
    run_options.env["https_proxy"] = row.proxy;
    run_options.env["http_proxy"] = row.proxy;
    run_options.env["NO_PROXY"] = std::nullopt;
    run_options.env["no_proxy"] = std::nullopt;
    const test_support::TempDir log_dir;
    test_support::SyslogSocket system_log(log_dir / "log");
    const ProcessResult run =
        test_support::run_with_syslog(system_log, CLIENT_BOOTSTRAP_PATH, run_options);

    EXPECT_EQ(run.exit_status, row.proxy ? 255 : 0) << run.err;
    std::vector<std::string> records;
    for (const std::string& datagram : system_log.take_records()) {
      const auto record = test_support::parse_syslog_record(datagram);
      ASSERT_TRUE(record) << datagram;
      EXPECT_EQ(record->text.find("hunter2"), std::string::npos) << record->text;
      records.push_back(std::to_string(record->priority) + " " + record->text);
    }
    ASSERT_EQ(records.size(), row.records.size()) << testing::PrintToString(records);
    for (std::size_t i = 0; i < records.size(); ++i)
      EXPECT_THAT(records[i], MatchesRegex(row.records[i]));
  }
}

// An answer whose URL is far longer than a log record may be: each failed try and the final
// error still reach the log, cut to a fixed size with a marker that says so.
TEST_F(UpdateE2e, AHugeUrlInAnAnswerLeavesEveryDownloadFailureRecordCut) {
  if (!test_support::syslog_capture_available())
    GTEST_SKIP() << "no mount namespace for a /dev/log of the test's own";
  const std::string url = "http://127.0.0.1:1/" + std::string(240'000, 'u');
  auto fallback = test_support::serve_fallback(
      [&](const RecordedRequest&) { return Reply::answer(200, offer(url, 5)); });
  const test_support::TempDir log_dir;
  test_support::SyslogSocket system_log(log_dir / "log");
  const ProcessResult run =
      test_support::run_with_syslog(system_log, CLIENT_BOOTSTRAP_PATH, options());

  EXPECT_EQ(run.exit_status, 255) << run.err;
  std::vector<std::string> tries, errors;
  for (const std::string& datagram : system_log.take_records()) {
    const auto record = test_support::parse_syslog_record(datagram);
    ASSERT_TRUE(record) << datagram.substr(0, 200);
    EXPECT_LE(datagram.size(), 8192u);
    if (record->text.starts_with("shared: A try to download \"http://127.0.0.1:1/uuu"))
      tries.push_back(record->text);
    else if (record->text.starts_with("shared: Error downloading remote file"))
      errors.push_back(record->text);
  }
  for (const auto& text : tries)
    EXPECT_THAT(text, MatchesRegex(R"(.*\.\.\. \(cut, [0-9]+ bytes in all\))"));
  EXPECT_EQ(tries.size(), 5u);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(test_support::read_file(launcher()), old_launcher);
}

TEST_F(UpdateE2e, BothUnreachableShowsTheFallbacksSendFailure) {
  const ProcessResult run = run_bootstrap();
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(
      run.err,
      MatchesRegex("Ошибка: Запуск лаунчера невозможен из-за ошибки при проверке на наличие "
                   "обновлений:\n"
                   "Error\\(Failed to connect to 127.0.0.1 port 28080 after [0-9]+ ms: "
                   "Couldn't connect to server, \"http://127.0.0.1:28080//update-check.php\"\\)\n"
                   "Возможной причиной ошибки может быть нестабильное интернет-соединение,\n"
                   "брандмауер или антивирус, блокирующий лаунчеру доступ в Интернет.\n"));
  EXPECT_EQ(test_support::read_file(launcher()), old_launcher);
}

TEST_F(UpdateE2e, HtmlPagesOnBothShowTheJsonReport) {
  auto primary = test_support::serve_primary(
      [](const RecordedRequest&) { return Reply::answer(404, "<html>not here</html>"); });
  auto fallback = test_support::serve_fallback(
      [](const RecordedRequest&) { return Reply::answer(200, "<html>maintenance</html>"); });
  const ProcessResult run = run_bootstrap();
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Ошибка запуска: Не удалось связаться с сайтом для получения обновлений: "
            "Error(Json(Error(\"expected value\", line: 1, column: 1)))\n");
}

TEST_F(UpdateE2e, FallbackBodyAfterSixSecondsTimesOut) {
  auto fallback = test_support::serve_fallback([](const RecordedRequest&) {
    return Reply()
        .send(test_support::response_head(200, {{"content-length", "18"}}))
        .pause(6s)
        .send(no_update());
  });
  const ProcessResult run = run_bootstrap();
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.err,
            "Ошибка запуска: Не удалось связаться с сайтом для получения обновлений: "
            "Error(Io(Custom { kind: TimedOut, error: \"timed out\" }))\n");
  // At least the limit; the report of the timeout shows it ended before the body came.
  EXPECT_GE(run.elapsed, 5s);
}

TEST_F(UpdateE2e, OfferedLauncherIsInstalledExecutableWhateverTheUmaskAndStarted) {
  auto fallback = test_support::serve_fallback([](const RecordedRequest& request) {
    if (request.target == "/files/launcher") {
      return Reply::answer(200, test_support::gzip(new_launcher), {{"content-encoding", "gzip"}});
    }
    return Reply::answer(200, offer("http://127.0.0.1:28080/files/launcher", new_launcher.size()));
  });
  const mode_t previous = ::umask(077);
  const ProcessResult run = run_bootstrap();
  ::umask(previous);

  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, downloading + "new launcher ran\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
  EXPECT_EQ(mode_of(launcher()), 0755);
  EXPECT_FALSE(std::filesystem::exists(launcher() + ".download"));
  for (const char* lock : {"bootstrap-download.lck", "launcher.lck"}) {
    SCOPED_TRACE(lock);
    EXPECT_EQ(mode_of(dir() + "/" + lock), 0600);
  }
  ASSERT_EQ(fallback->requests().size(), 2u);
  EXPECT_EQ(fallback->requests()[1].raw, get_request("/files/launcher", "127.0.0.1:28080"));
}

TEST_F(UpdateE2e, DownloadStalledForMoreThanFifteenSecondsIsRetried) {
  std::atomic<int> downloads = 0;
  auto fallback = test_support::serve_fallback([&](const RecordedRequest& request) {
    if (request.target != "/launcher")
      return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", new_launcher.size()));
    if (++downloads == 1) {
      return Reply()
          .send(test_support::response_head(
                    200, {{"content-length", std::to_string(new_launcher.size())}}) +
                new_launcher.substr(0, 10))
          .pause(1h);
    }
    return Reply::answer(200, new_launcher);
  });
  const ProcessResult run = run_bootstrap();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, downloading + "new launcher ran\n");
  EXPECT_EQ(downloads, 2);
  // The stalled try never ends on its own: the retry shows that the limit cut it off.
  EXPECT_GE(run.elapsed, 15s);
  EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
}

TEST_F(UpdateE2e, FiveFailedTriesKeepTheInstalledLauncher) {
  struct Case {
    const char* name;
    std::string url;
    std::size_t downloads;
  };
  const Case cases[] = {
      {"error page", "http://127.0.0.1:28080/launcher", 5},
      {"connection cut mid-body", "http://127.0.0.1:28080/cut", 5},
      {"no scheme and host", "launcher", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fallback = test_support::serve_fallback([&](const RecordedRequest& request) {
      if (request.target == "/launcher")
        return Reply::answer(404, "<html>not found</html>");
      if (request.target == "/cut") {
        return Reply().send(test_support::response_head(200, {{"content-length", "1000"}}) +
                            "#!/bin/sh\necho half");
      }
      return Reply::answer(200, offer(c.url, 1000));
    });
    const ProcessResult run = run_bootstrap();
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, downloading);
    EXPECT_EQ(run.err, with_path(download_failure_box, launcher()));
    EXPECT_EQ(fallback->requests().size(), 1 + c.downloads);
    expect_old_launcher_intact();
  }
}

TEST_F(UpdateE2e, LockHeldByAnotherProcessStopsTheRunBeforeTheDownload) {
  struct Case {
    const char* lock;
    const char* box;
  };
  const Case cases[] = {
      {"bootstrap-download.lck",
       "Ошибка: Лаунчер уже запущен и находится в процессе загрузки обновления. Пожалуйста, "
       "подождите еще немного!\n"},
      {"launcher.lck", "Ошибка: Нельзя запускать больше одного окна лаунчера одновременно!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    auto fallback = serve(new_launcher);
    const std::string path = dir() + "/" + c.lock;
    const int held = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const ProcessResult run = run_bootstrap();
    ::close(held);

    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.box);
    EXPECT_EQ(fallback->requests().size(), 1u);
    expect_old_launcher_intact();
  }
}

TEST_F(UpdateE2e, DirectoryAtTheLauncherPathCannotBeReplaced) {
  std::filesystem::remove(launcher());
  std::filesystem::create_directory(launcher());
  auto fallback = serve(new_launcher);
  const ProcessResult run = run_bootstrap();
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.out, downloading);
  EXPECT_THAT(
      run.err,
      MatchesRegex("Ошибка: Поток 'main' завершился с ошибкой 'Error removing "
                   "file: Os \\{ code: 21, kind: Other, message: \"Is a "
                   "directory\" \\}': src/shared/update/release_download.cpp:[0-9]+:[0-9]+\n"));
  EXPECT_TRUE(std::filesystem::is_directory(launcher()));
  EXPECT_FALSE(std::filesystem::exists(launcher() + ".download"));
}

TEST_F(UpdateE2e, AnnouncementThatCannotBeWrittenIsFatal) {
  if (!std::filesystem::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full to fill standard output with";
  auto fallback = serve(new_launcher);
  test_support::ProcessOptions full_stdout = options();
  full_stdout.args = {"-c", "exec \"$0\" >/dev/full", CLIENT_BOOTSTRAP_PATH};
  const ProcessResult run = test_support::run_process("/bin/sh", full_stdout);
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_THAT(run.err, MatchesRegex("Ошибка: Поток 'main' завершился с ошибкой 'failed printing to "
                                    "stdout: No space left on device \\(os error 28\\)': "
                                    "src/shared/update/download_bootstrap.cpp:[0-9]+:[0-9]+\n"));
  EXPECT_EQ(fallback->requests().size(), 1u);
  expect_old_launcher_intact();
}

TEST_F(UpdateE2e, ClosedStandardOutputNeverReachesALockFile) {
  auto fallback = serve(new_launcher);
  test_support::ProcessOptions closed_stdout = options();
  closed_stdout.args = {"-c", "exec \"$0\" >&-", CLIENT_BOOTSTRAP_PATH};
  const ProcessResult first = test_support::run_process("/bin/sh", closed_stdout);
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
  // The announcement went nowhere, not into the lock file that took the free descriptor.
  EXPECT_EQ(test_support::read_file(dir() + "/bootstrap-download.lck"), "");

  // And a later run, which opens the existing lock file read-only, is not hurt by it either.
  test_support::write_file(launcher(), old_launcher, 0755);
  const ProcessResult second = test_support::run_process("/bin/sh", closed_stdout);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
}

// A release of new_launcher, signed with the test build's update key, and what the server
// gives for it.
class SignedUpdateE2e : public UpdateE2e {
 protected:
  SignedUpdateE2e()
      : key_(test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update")),
        signature_(sign(key_, new_launcher)) {}

  // Signs contents with key, as a file of its own, and returns the signature file's text.
  std::string sign(const test_support::MinisignKey& key, const std::string& contents) {
    const std::string file = releases_ / ("release-" + std::to_string(signed_++));
    test_support::write_file(file, contents);
    return key.sign_release(file);
  }

  // Signs contents as if signed at the time given, in seconds since 1970.
  std::string sign_at(const test_support::MinisignKey& key, const std::string& contents,
                      std::uint64_t seconds_since_1970) {
    const std::string file = releases_ / ("release-" + std::to_string(signed_++));
    test_support::write_file(file, contents);
    return key.sign_at(file, seconds_since_1970);
  }

  std::string kept_signature() const { return launcher() + ".minisig"; }

  // Offers release and its signature to the signed bootstrap (or program), which installs it,
  // keeps the signature beside it and starts it, the launcher printing ran. Returns the server.
  std::unique_ptr<TestServer> expect_signed_release_installed(
      const std::string& release, const std::string& signature, const std::string& ran,
      const std::string& program = CLIENT_BOOTSTRAP_SIGNED_PATH) {
    auto fallback = serve(release, 200, signature);
    const ProcessResult run = run_bootstrap(program);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, downloading + ran);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test_support::read_file(launcher()), release);
    EXPECT_EQ(mode_of(launcher()), 0755);
    EXPECT_FALSE(std::filesystem::exists(launcher() + ".download"));
    EXPECT_EQ(test_support::read_file(kept_signature()), signature);
    EXPECT_FALSE(std::filesystem::exists(kept_signature() + ".download"));
    return fallback;
  }

  // Offers release with signature to the signed bootstrap (or program): each of the five tries
  // refuses the signature before it asks for the release, and the download-failure box follows.
  void expect_refused_before_its_body(const std::string& release, const std::string& signature,
                                      const std::string& program = CLIENT_BOOTSTRAP_SIGNED_PATH) {
    auto fallback = serve(release, 200, signature);
    const ProcessResult run = run_bootstrap(program);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, downloading);
    EXPECT_EQ(run.err, with_path(download_failure_box, launcher()));
    EXPECT_EQ(
        targets(*fallback),
        (std::vector<std::string>{"//update-check.php", "/launcher.minisig", "/launcher.minisig",
                                  "/launcher.minisig", "/launcher.minisig", "/launcher.minisig"}));
  }

  // A launcher of many pieces.
  static std::string filled_release() {
    std::string release = new_launcher;
    for (int line = 0; release.size() < 50000; ++line)
      release += "# filler line " + std::to_string(line) + "\n";
    return release;
  }

  // Offers release, signed, each of its first two answers cut 20000 bytes further on.
  std::unique_ptr<TestServer> serve_cut_twice(const std::string& release) {
    const std::string signature = sign(key_, release);
    test_support::write_file(releases_ / "launcher", release);
    return test_support::serve_fallback(
        [this, signature, size = release.size(),
         answers = std::make_shared<std::atomic<int>>(0)](const RecordedRequest& request) {
          if (request.target == "/launcher") {
            return test_support::file_reply(request, releases_ / "launcher",
                                            {.cut_after = ++*answers < 3 ? 20000 : 1 << 20});
          }
          if (request.target == "/launcher.minisig")
            return Reply::answer(200, signature);
          return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", size));
        });
  }

  test_support::TempDir releases_;
  int signed_ = 0;
  test_support::MinisignKey key_;
  std::string signature_;
};

TEST_F(SignedUpdateE2e, SignedReleaseIsInstalledAndStarted) {
  const auto fallback =
      expect_signed_release_installed(new_launcher, signature_, "new launcher ran\n");
  // The signature is asked for first.
  ASSERT_EQ(fallback->requests().size(), 3u);
  EXPECT_EQ(fallback->requests()[1].raw, get_request("/launcher.minisig", "127.0.0.1:28080"));
  EXPECT_EQ(fallback->requests()[2].target, "/launcher");
}

TEST_F(SignedUpdateE2e, ReleaseCutOffTwiceIsContinuedAndInstalled) {
  const std::string release = filled_release();
  auto fallback = serve_cut_twice(release);
  const ProcessResult run = run_bootstrap(CLIENT_BOOTSTRAP_SIGNED_PATH);

  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, downloading + "new launcher ran\n");
  EXPECT_EQ(test_support::read_file(launcher()), release);
  std::vector<std::optional<std::string>> ranges;
  for (const RecordedRequest& request : fallback->requests()) {
    if (request.target == "/launcher")
      ranges.push_back(request.header("range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, "bytes=20000-",
                                                             "bytes=40000-"}));
}

// The log tells why the download took three tries, and that each continued the last.
TEST_F(SignedUpdateE2e, EachCutOffTryIsInTheSystemLogWithWhereTheNextContinues) {
  if (!test_support::syslog_capture_available())
    GTEST_SKIP() << "no mount namespace for a /dev/log of the test's own";
  auto fallback = serve_cut_twice(filled_release());
  const test_support::TempDir log_dir;
  test_support::SyslogSocket system_log(log_dir / "log");
  const ProcessResult run =
      test_support::run_with_syslog(system_log, CLIENT_BOOTSTRAP_SIGNED_PATH, options());

  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::vector<std::string> resumed;
  for (const std::string& datagram : system_log.take_records()) {
    const auto record = test_support::parse_syslog_record(datagram);
    ASSERT_TRUE(record) << datagram;
    if (record->text.starts_with("shared: A try to download "))
      resumed.push_back(record->text.substr(record->text.rfind("; ")));
  }
  EXPECT_EQ(resumed, (std::vector<std::string>{"; the next continues after byte 20000",
                                               "; the next continues after byte 40000"}));
}

TEST_F(SignedUpdateE2e, BadSignatureFailsAllFiveTriesAndKeepsTheInstalledLauncher) {
  const test_support::MinisignKey other(releases_.path(), "other");
  std::string changed = new_launcher;
  changed[changed.find("new")] = 'N';
  struct Case {
    const char* name;
    std::string release;
    int signature_status;
    std::string signature;
    bool release_requested;  // only a signature that passes its own checks lets it be
  };
  const Case cases[] = {
      {"unsigned: a page instead of a signature", new_launcher, 200, "<html>welcome</html>", false},
      {"signed by another key", new_launcher, 200, sign(other, new_launcher), false},
      {"changed after signing", changed, 200, signature_, true},
      {"truncated signature", new_launcher, 200, signature_.substr(0, signature_.size() - 10),
       false},
      {"signature served with 404", new_launcher, 404, signature_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fallback = serve(c.release, c.signature_status, c.signature);
    const ProcessResult run = run_bootstrap(CLIENT_BOOTSTRAP_SIGNED_PATH);

    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, downloading);
    EXPECT_EQ(run.err, with_path(download_failure_box, launcher()));
    std::vector<std::string> expected = {"//update-check.php"};
    for (int attempt = 0; attempt < 5; ++attempt) {
      expected.push_back("/launcher.minisig");
      if (c.release_requested)
        expected.push_back("/launcher");
    }
    EXPECT_EQ(targets(*fallback), expected);
    expect_old_launcher_intact();
    EXPECT_FALSE(std::filesystem::exists(kept_signature()));
  }
}

// Two releases a day apart, both validly signed: once the newer is installed, the older is
// refused for the price of its signature, until the vendor signs it again.
TEST_F(SignedUpdateE2e, OlderReleaseIsRefusedBeforeItsBodyUntilSignedAgain) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string older_launcher = "#!/bin/sh\necho older launcher ran\n";
  const std::string older_signature = sign_at(key_, older_launcher, now - 2 * 86400);
  const std::string newer_signature = sign_at(key_, new_launcher, now - 86400);

  {
    SCOPED_TRACE("the newer release offered");
    expect_signed_release_installed(new_launcher, newer_signature, "new launcher ran\n");
  }
  {
    SCOPED_TRACE("the older release offered");
    expect_refused_before_its_body(older_launcher, older_signature);
    EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
    EXPECT_EQ(mode_of(launcher()), 0755);
    EXPECT_EQ(test_support::read_file(kept_signature()), newer_signature);
    EXPECT_FALSE(std::filesystem::exists(launcher() + ".download"));
    EXPECT_FALSE(std::filesystem::exists(kept_signature() + ".download"));
  }
  {
    SCOPED_TRACE("the older release signed again now");
    expect_signed_release_installed(older_launcher, sign(key_, older_launcher),
                                    "older launcher ran\n");
  }
}

// A bootstrap killed after the release was renamed into place but before its signature was
// leaves the new launcher, the previous release's kept signature and a temporary signature
// file. The next run works, checking against the previous release.
TEST_F(SignedUpdateE2e, KilledBetweenTheTwoRenamesTheNextRunStillWorks) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string previous_signature = sign_at(key_, old_launcher, now - 2 * 86400);
  const std::string newer_signature = sign_at(key_, new_launcher, now - 86400);
  test_support::write_file(launcher(), new_launcher, 0755);
  test_support::write_file(kept_signature(), previous_signature);
  test_support::write_file(kept_signature() + ".download",
                           newer_signature.substr(0, newer_signature.size() / 2));

  {
    SCOPED_TRACE("the previous release offered again");
    expect_signed_release_installed(old_launcher, previous_signature, "old launcher ran\n");
  }
  {
    SCOPED_TRACE("the newer release offered");
    expect_signed_release_installed(new_launcher, newer_signature, "new launcher ran\n");
  }
}

// The four mistakes a vendor may make in publishing a release all end in the same box; the
// system log tells them apart, each in one line.
TEST_F(SignedUpdateE2e, EachPublishingMistakeIsNamedInOneLineOfTheSystemLog) {
  if (!test_support::syslog_capture_available())
    GTEST_SKIP() << "no mount namespace for a /dev/log of the test's own";
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const test_support::MinisignKey other(releases_.path(), "other");
  const std::string older_launcher = "#!/bin/sh\necho older launcher ran\n";
  const std::string stale_signature = sign(key_, old_launcher);
  struct Case {
    const char* name;
    int signature_status;
    std::string signature;
    std::string cause;  // a pattern
    std::string release = new_launcher;
    bool newer_installed = false;
  };
  const Case cases[] = {
      {"unsigned launcher", 404, "<html>not found</html>",
       R"(no signature: HTTP 404 from "http://127\.0\.0\.1:28080/launcher\.minisig")"},
      {"signed with the wrong key", 200, sign(other, new_launcher),
       "key id differs: signed by key [0-9A-F]{1,16}, expected key [0-9A-F]{1,16}"},
      {"the previous release's signature beside the new launcher", 200, stale_signature,
       "signature does not match"},
      {"an older release than the installed one", 200, sign_at(key_, older_launcher, now - 86400),
       "the release was signed at .+, before the installed one, signed at .+", older_launcher,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.newer_installed) {
      SCOPED_TRACE("the newer release installed");
      expect_signed_release_installed(new_launcher, sign(key_, new_launcher), "new launcher ran\n");
    }
    auto fallback = serve(c.release, c.signature_status, c.signature);
    const test_support::TempDir log_dir;
    test_support::SyslogSocket system_log(log_dir / "log");
    const ProcessResult run =
        test_support::run_with_syslog(system_log, CLIENT_BOOTSTRAP_SIGNED_PATH, options());

    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_EQ(run.err, with_path(download_failure_box, launcher()));
    std::vector<std::string> errors, failed_tries;
    for (const std::string& datagram : system_log.take_records()) {
      const auto record = test_support::parse_syslog_record(datagram);
      ASSERT_TRUE(record) << datagram;
      EXPECT_EQ(record->ident, "client_bootstrap");
      if (record->priority == 8 + 3)  // user.err
        errors.push_back(record->text);
      if (record->priority == 8 + 4 && record->text.starts_with("shared: A try to download "))
        failed_tries.push_back(record->text);
    }
    // Each try is in the log as a warning, with what came after it.
    ASSERT_EQ(failed_tries.size(), 5u) << testing::PrintToString(failed_tries);
    for (std::size_t i = 0; i < failed_tries.size(); ++i) {
      EXPECT_THAT(
          failed_tries[i],
          MatchesRegex("shared: A try to download \"http://127\\.0\\.0\\.1:28080/"
                       "launcher\" failed: " +
                       c.cause +
                       (i < 4 ? "; the next starts from the beginning" : "; no try is left")));
    }
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
    const std::string head =
        "shared: Error downloading remote file `\"" + launcher() + "\"` after 5 tries: ";
    ASSERT_THAT(errors[0], StartsWith(head));
    EXPECT_THAT(errors[0].substr(head.size()), MatchesRegex(c.cause));
  }
}

TEST_F(SignedUpdateE2e, WithoutAKeyAnUnsignedReleaseIsInstalledAsBefore) {
  auto fallback = serve(new_launcher);
  const ProcessResult run = run_bootstrap(CLIENT_BOOTSTRAP_PATH);

  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, downloading + "new launcher ran\n");
  EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
  // No signature is asked for, none is kept.
  EXPECT_EQ(fallback->requests().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(kept_signature()));
}

// A release signed as validly for another platform, or as another of the vendor's files, is
// not this platform's launcher: it is refused before its body, and what is kept stays as it
// was, so the genuine release, though signed earlier than the one refused, still comes in.
TEST_F(SignedUpdateE2e, SignatureOfAnotherReleaseIsRefusedAndChangesNothingKept) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string installed_signature = sign_at(key_, old_launcher, now - 2 * 86400);
  test_support::write_file(kept_signature(), installed_signature);
  const std::string macos_launcher = "#!/bin/sh\necho macos launcher ran\n";
  const std::string hosted_bootstrap = "#!/bin/sh\necho hosted bootstrap ran\n";
  const auto signed_as = [&](const std::string& contents, const std::string& name,
                             const std::string& os) {
    const std::string file = releases_ / ("release-" + std::to_string(signed_++));
    test_support::write_file(file, contents);
    return key_.sign_at(file, now - 3600, name, os);
  };
  struct Case {
    const char* name;
    std::string release;
    std::string signature;
  };
  const Case cases[] = {
      {"the macOS launcher, signed later", macos_launcher,
       signed_as(macos_launcher, "launcher", "macos")},
      {"the bootstrap the server hosts, signed later", hosted_bootstrap,
       signed_as(hosted_bootstrap, "bootstrap", "linux")},
      {"minisign's default comment", new_launcher, key_.sign(releases_ / "release-0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_before_its_body(c.release, c.signature);
    expect_old_launcher_intact();
    EXPECT_EQ(test_support::read_file(kept_signature()), installed_signature);
  }
  {
    SCOPED_TRACE("the genuine release, signed before those refused");
    expect_signed_release_installed(new_launcher, sign_at(key_, new_launcher, now - 86400),
                                    "new launcher ran\n");
  }
  {
    // A bootstrap without this check may have installed the macOS release and kept its
    // signature: that holds the genuine release back no longer.
    SCOPED_TRACE("the genuine release after another platform's was kept");
    test_support::write_file(kept_signature(), signed_as(macos_launcher, "launcher", "macos"));
    expect_signed_release_installed(old_launcher, sign_at(key_, old_launcher, now - 7200),
                                    "old launcher ran\n");
  }
}

// Bootstraps that trust more than one key: client_bootstrap_two_keys lists generations 1 and 2
// (the test build's keys update and update-2), client_bootstrap_next_keys 2 and 3 (update-2 and
// update-3), client_bootstrap_signed generation 1 alone; and a key of no bootstrap's.
class KeyGenerationsE2e : public SignedUpdateE2e {
 protected:
  enum Key { first, second, third, stranger };

  // One offer: the release signed by key at signed_at seconds from now, to program, which
  // installs it or refuses it before its body.
  struct Offer {
    std::string program;
    Key key;
    std::int64_t signed_at;
    enum Outcome { installed, refused } outcome;
  };

  KeyGenerationsE2e()
      : keys_{key_, test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update-2"),
              test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update-3"),
              test_support::MinisignKey(releases_.path(), "stranger")} {}

  // The offers in turn, from a launcher home with no signature kept; each a release of its own.
  void expect_offers(const std::vector<Offer>& offers) {
    std::filesystem::remove(kept_signature());
    test_support::write_file(launcher(), old_launcher, 0755);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < offers.size(); ++i) {
      const Offer& offer = offers[i];
      SCOPED_TRACE(testing::Message() << "offer " << i + 1 << " to " << offer.program);
      const std::string ran = "release " + std::to_string(i + 1) + " ran\n";
      const std::string release = "#!/bin/sh\necho release " + std::to_string(i + 1) + " ran\n";
      const std::string signature =
          sign_at(keys_[offer.key], release, static_cast<std::uint64_t>(now + offer.signed_at));
      if (offer.outcome == Offer::installed) {
        expect_signed_release_installed(release, signature, ran, offer.program);
        continue;
      }
      const std::string launcher_before = test_support::read_file(launcher());
      const std::optional<std::string> kept_before = kept();
      expect_refused_before_its_body(release, signature, offer.program);
      EXPECT_EQ(test_support::read_file(launcher()), launcher_before);
      EXPECT_EQ(kept(), kept_before);
    }
  }

  // The kept signature's text, if there is one.
  std::optional<std::string> kept() const {
    if (!std::filesystem::exists(kept_signature()))
      return std::nullopt;
    return test_support::read_file(kept_signature());
  }

  test_support::MinisignKey keys_[4];
};

constexpr std::int64_t day = 86400;
constexpr std::int64_t ten_years = 3650 * day;
const std::string one_key = CLIENT_BOOTSTRAP_SIGNED_PATH;
const std::string two_keys = CLIENT_BOOTSTRAP_TWO_KEYS_PATH;
const std::string next_keys = CLIENT_BOOTSTRAP_NEXT_KEYS_PATH;

// A key's generation is its place in the running bootstrap's list: a later generation goes
// through whatever its time of signing and becomes the floor, an earlier one never again, and
// within one generation the time decides. What a bootstrap kept counts by the same rule for the
// next bootstrap; a kept key that is not on the list holds nothing back.
TEST_F(KeyGenerationsE2e, TheGenerationOfTheSigningKeyDecidesBeforeTheTime) {
  using enum Offer::Outcome;
  const struct {
    const char* name;
    std::vector<Offer> offers;
  } cases[] = {
      {"generation 2 after generation 1, then generation 1 signed later",
       {{two_keys, first, -2 * day, installed},
        {two_keys, second, -day, installed},
        {two_keys, first, 0, refused},
        {two_keys, second, -2 * day, refused},
        {two_keys, second, 0, installed}}},
      {"generation 1 ten years ahead, then generation 2 signed now",
       {{two_keys, first, ten_years, installed},
        {two_keys, first, 0, refused},
        {two_keys, second, 0, installed},
        {two_keys, first, 2 * ten_years, refused}}},
      {"a key on no list", {{two_keys, stranger, 0, refused}, {two_keys, first, 0, installed}}},
      {"a signature kept by a bootstrap of one key",
       {{one_key, first, -day, installed},
        {two_keys, first, -2 * day, refused},
        {two_keys, second, -3 * day, installed}}},
      {"the floor that a bootstrap of generations 1 and 2 kept, for one of 2 and 3",
       {{two_keys, second, -day, installed},
        {next_keys, second, -2 * day, refused},
        {next_keys, first, 0, refused},
        {next_keys, third, -3 * day, installed}}},
      {"a kept key that the later bootstrap no longer lists, however far ahead",
       {{two_keys, first, ten_years, installed}, {next_keys, second, -day, installed}}},
      // An earlier bootstrap cannot check a later key's signature: it takes what it trusts,
      // as it would in a new home.
      {"a kept key of a later bootstrap, for an earlier one",
       {{next_keys, third, 0, installed}, {two_keys, first, -day, installed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_offers(c.offers);
  }
}

// The log names both keys of a refusal: the one on no list beside those listed, or the two
// generations.
TEST_F(KeyGenerationsE2e, EachRefusalOfAKeyIsNamedInTheSystemLog) {
  if (!test_support::syslog_capture_available())
    GTEST_SKIP() << "no mount namespace for a /dev/log of the test's own";
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const struct {
    const char* name;
    Key key;
    std::string cause;
  } cases[] = {
      {"a key on no list", stranger,
       "key id differs: signed by key " + keys_[stranger].key_id() + ", expected key " +
           keys_[first].key_id() + " or " + keys_[second].key_id()},
      {"an earlier generation", first,
       "the release was signed by key " + keys_[first].key_id() +
           ", of an earlier generation than the installed one's key " + keys_[second].key_id() +
           " (1 and 2 on this bootstrap's list)"},
  };
  expect_signed_release_installed(new_launcher, sign_at(keys_[second], new_launcher, now - day),
                                  "new launcher ran\n", two_keys);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fallback = serve(old_launcher, 200, sign_at(keys_[c.key], old_launcher, now));
    const test_support::TempDir log_dir;
    test_support::SyslogSocket system_log(log_dir / "log");
    const ProcessResult run = test_support::run_with_syslog(system_log, two_keys, options());
    EXPECT_EQ(run.exit_status, 255) << run.err;
    std::vector<std::string> errors;
    for (const std::string& datagram : system_log.take_records()) {
      const auto record = test_support::parse_syslog_record(datagram);
      ASSERT_TRUE(record) << datagram;
      if (record->priority == 8 + 3)  // user.err
        errors.push_back(record->text);
    }
    EXPECT_EQ(errors, std::vector<std::string>{"shared: Error downloading remote file `\"" +
                                               launcher() + "\"` after 5 tries: " + c.cause});
  }
}

// Every download is bounded: by what it may grow past the announced length, by the size limit
// of the build, and by the connections it may take. A file that passes them is refused and not
// left behind; the installed launcher stays.
TEST_F(SignedUpdateE2e, DownloadsThatDoNotEndAreCutOffAndDropped) {
  // A file of the announced length that ends in a quarter and a MiB more than announced: the
  // most that is let in, and one byte more.
  const std::string announced = new_launcher + std::string(100000 - new_launcher.size(), '#');
  const std::uint64_t allowed = announced.size() + announced.size() / 4 + (1 << 20);
  const std::string longest = announced + std::string(allowed - announced.size(), '#');
  test_support::write_file(releases_ / "endless", std::string(16 << 20, '#'));
  const std::string bomb = test_support::gzip_of_zeros(std::uint64_t{256} << 20);
  struct Case {
    const char* name;
    std::string program;
    std::size_t len;
    std::function<Reply(const RecordedRequest&)> release;
    std::string signature;     // served for a signed program
    std::size_t release_gets;  // over the whole run
    bool installed;
  };
  const Case cases[] = {
      // The genuine signature replayed for a small gzip body that unpacks to 256 MiB.
      {"gzip bomb behind a genuine signature", CLIENT_BOOTSTRAP_SIGNED_PATH, new_launcher.size(),
       [&](const RecordedRequest&) {
         return Reply::answer(200, bomb, {{"content-encoding", "gzip"}});
       },
       signature_, 5, false},
      {"body as long as the announced length allows", CLIENT_BOOTSTRAP_PATH, announced.size(),
       [&](const RecordedRequest&) { return Reply::answer(200, longest); }, "", 1, true},
      {"body a byte longer", CLIENT_BOOTSTRAP_PATH, announced.size(),
       [&](const RecordedRequest&) { return Reply::answer(200, longest + "#"); }, "", 5, false},
      // Resumable, and longer than any download may be: refused before a byte is written.
      {"resumable answer claiming 10^15 bytes", CLIENT_BOOTSTRAP_PATH, 0,
       [&](const RecordedRequest&) {
         return Reply()
             .send(test_support::response_head(200, {{"content-length", "1000000000000000"},
                                                     {"accept-ranges", "bytes"},
                                                     {"etag", "\"1\""},
                                                     {"connection", "close"}}))
             .send(std::string(256 << 10, '#'));
       },
       "", 5, false},
      // Resumable and within the limits, but cut every 256 KiB: every connection brings more,
      // and still the download ends after 32 of them.
      {"16 MiB cut every 256 KiB", CLIENT_BOOTSTRAP_PATH, 16 << 20,
       [&](const RecordedRequest& request) {
         return test_support::file_reply(request, releases_ / "endless", {.cut_after = 256 << 10});
       },
       "", 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(launcher(), old_launcher, 0755);
    auto fallback = test_support::serve_fallback([&](const RecordedRequest& request) {
      if (request.target == "/launcher")
        return c.release(request);
      if (request.target == "/launcher.minisig")
        return Reply::answer(200, c.signature);
      return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", c.len));
    });
    const ProcessResult run = run_bootstrap(c.program);
    const auto seen = targets(*fallback);
    EXPECT_EQ(static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "/launcher")),
              c.release_gets);
    EXPECT_FALSE(std::filesystem::exists(launcher() + ".download"));
    if (c.installed) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(test_support::read_file(launcher()), longest);
      continue;
    }
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.out, downloading);
    EXPECT_EQ(run.err, with_path(download_failure_box, launcher()));
    expect_old_launcher_intact();
  }
}

// The size limit of the build, 2 GiB, run for real: a gzip-coded answer of no announced length
// that unpacks to a byte more is dropped once it passes the limit. Only the first try gets it.
TEST_F(UpdateE2e, DownloadPastTheBuildsSizeLimitIsDropped) {
  const std::string bomb = test_support::gzip_of_zeros((std::uint64_t{2} << 30) + 1);
  std::atomic<int> answers = 0;
  auto fallback = test_support::serve_fallback([&](const RecordedRequest& request) {
    if (request.target != "/launcher")
      return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", 0));
    if (++answers > 1)
      return Reply::answer(404, "gone");
    return Reply::answer(200, bomb, {{"content-encoding", "gzip"}});
  });
  const ProcessResult run = run_bootstrap();
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.err, with_path(download_failure_box, launcher()));
  EXPECT_EQ(answers.load(), 5);
  expect_old_launcher_intact();
}

// A connection that breaks every 48 MiB still brings a 256 MiB release in: each connection
// continues where the last one broke.
TEST_F(SignedUpdateE2e, ReleaseCutEvery48MiBStillComesIn) {
  std::string release = new_launcher;
  release.resize(256 << 20, '#');
  test_support::write_file(releases_ / "launcher", release, 0644);
  release.clear();
  const std::string signature = key_.sign_release(releases_ / "launcher");
  auto fallback = test_support::serve_fallback([&](const RecordedRequest& request) {
    if (request.target == "/launcher")
      return test_support::file_reply(request, releases_ / "launcher", {.cut_after = 48 << 20});
    if (request.target == "/launcher.minisig")
      return Reply::answer(200, signature);
    return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", 256 << 20));
  });
  const ProcessResult run = run_bootstrap(CLIENT_BOOTSTRAP_SIGNED_PATH);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, downloading + "new launcher ran\n");
  const auto seen = targets(*fallback);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/launcher"), 6);
  EXPECT_EQ(std::filesystem::file_size(launcher()), std::uint64_t{256} << 20);
  EXPECT_EQ(test_support::sha1sum(launcher()), test_support::sha1sum(releases_ / "launcher"));
}

// What went to the primary over TLS does not go out again in clear text, and an answer from
// plain HTTP is not taken for its: a redirect from https to http fails that hop, for the check
// (the fallback is then asked, as for any failure of the primary) and for the download alike.
TEST_F(UpdateE2e, RedirectFromHttpsToHttpIsNotFollowed) {
  TestServer plain([](const RecordedRequest&) {
    return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", new_launcher.size()));
  });
  struct Case {
    const char* name;
    std::string check_redirect;  // where the primary sends the check, if anywhere
    std::string release_redirect;
    int exit_status;
    std::string out;
  };
  const Case cases[] = {
      {"the check", plain.url("/update-check.php"), "", 0, "old launcher ran\n"},
      {"the download", "", plain.url("/launcher"), 255, downloading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto primary = test_support::serve_primary([&](const RecordedRequest& request) {
      if (request.target == "/launcher")
        return Reply::redirect(302, c.release_redirect);
      if (!c.check_redirect.empty())
        return Reply::redirect(307, c.check_redirect);
      return Reply::answer(200, offer("https://localhost:28443/launcher", new_launcher.size()));
    });
    auto fallback = test_support::serve_fallback(
        [](const RecordedRequest&) { return Reply::answer(200, no_update()); });
    const ProcessResult run = run_bootstrap();
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (c.exit_status != 0) {
      EXPECT_EQ(run.err, with_path(download_failure_box, launcher()));
    }
    EXPECT_TRUE(plain.requests().empty());
    expect_old_launcher_intact();
  }
}

// Under a umask that lets everyone write, in a launcher home that others may write to (used
// as it is), another user can neither write the download nor read it while it comes in: it
// is the player's alone until it is checked and installed. (Root, which the tests may run
// as, runs the other user's part as nobody.)
TEST_F(SignedUpdateE2e, AnotherUserCannotWriteTheDownload) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr)
    GTEST_SKIP() << "needs a user nobody";
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  const std::size_t half = new_launcher.size() / 2;
  auto fallback = test_support::serve_fallback([&](const RecordedRequest& request) {
    if (request.target == "/launcher.minisig")
      return Reply::answer(200, signature_);
    if (request.target == "/launcher") {
      return Reply()
          .send(test_support::response_head(
              200, {{"content-length", std::to_string(new_launcher.size())}}))
          .send(new_launcher.substr(0, half))
          .pause(3s)
          .send(new_launcher.substr(half));
    }
    return Reply::answer(200, offer("http://127.0.0.1:28080/launcher", new_launcher.size()));
  });
  const std::string download = launcher() + ".download";
  const mode_t previous_mask = ::umask(0);
  ProcessResult run;
  std::thread bootstrap([&] { run = run_bootstrap(CLIENT_BOOTSTRAP_SIGNED_PATH); });
  const bool arrived = test_support::wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::file_size(download, error) == half;
      },
      10s);
  std::optional<unsigned> mode = test_support::file_mode(download);
  const ProcessResult other_user = test_support::run_process(
      "/usr/bin/setpriv",
      {.args = {"--reuid=" + std::to_string(nobody->pw_uid),
                "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "/bin/sh", "-c",
                "cat \"$0\"; printf 'echo evil' >> \"$0\"", download}});
  bootstrap.join();
  ::umask(previous_mask);

  ASSERT_TRUE(arrived) << "the download did not stop half way";
  EXPECT_EQ(mode, 0600u);
  EXPECT_NE(other_user.exit_status, 0);
  EXPECT_EQ(other_user.out, "");
  EXPECT_THAT(other_user.err, testing::HasSubstr("Permission denied"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, downloading + "new launcher ran\n");
  EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
  EXPECT_EQ(mode_of(launcher()), 0755);
  EXPECT_EQ(mode_of(kept_signature()), 0644);
}

// A symbolic link left at any file the bootstrap writes is never followed: the file it names
// stays as it was, and nothing is made where a dangling one points. A link at a lock file
// stops the run, since a lock taken through it would not be the one others look at.
TEST_F(SignedUpdateE2e, LinksAtTheFilesItWritesAreNotFollowed) {
  const std::string victim = releases_ / "victim";
  const std::string nowhere = releases_ / "nowhere";
  struct Case {
    const char* name;
    std::string link;  // in the launcher home
    bool dangling;
    std::string failure;  // in the box; empty: the release is installed
  };
  const Case cases[] = {
      {"at the download", "launcher.download", false, ""},
      {"at the download, dangling", "launcher.download", true, ""},
      {"at the kept signature's temporary file", "launcher.minisig.download", false, ""},
      {"at the kept signature", "launcher.minisig", false, ""},
      {"at the launcher's lock, dangling", "launcher.lck", true,
       "unable to get launcher instance lock: Os { code: 40"},
      {"at the download lock", "bootstrap-download.lck", false,
       "unable to get bootstrap instance lock: Os { code: 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(launcher(), old_launcher, 0755);
    std::filesystem::remove(kept_signature());
    test_support::write_file(victim, "someone else's file", 0640);
    std::filesystem::remove(nowhere);
    std::filesystem::remove(dir() + "/" + c.link);  // a lock file of an earlier run
    std::filesystem::create_symlink(c.dangling ? nowhere : victim, dir() + "/" + c.link);
    auto fallback = serve(new_launcher, 200, signature_);
    const ProcessResult run = run_bootstrap(CLIENT_BOOTSTRAP_SIGNED_PATH);

    EXPECT_EQ(test_support::read_file(victim), "someone else's file");
    EXPECT_EQ(mode_of(victim), 0640);
    EXPECT_FALSE(test_support::entry_exists(nowhere));
    if (c.failure.empty()) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
      EXPECT_EQ(test_support::read_file(kept_signature()), signature_);
      EXPECT_FALSE(std::filesystem::is_symlink(kept_signature()));
    } else {
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_THAT(run.err, testing::HasSubstr(c.failure));
      expect_old_launcher_intact();
    }
  }
}

}  // namespace
