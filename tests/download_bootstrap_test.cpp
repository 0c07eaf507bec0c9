// The update procedure in this process, against loopback servers on free ports and with
// short time limits. The runs that end the process, and the real limits, are in
// update_e2e_test.cpp.
#include "shared/download_bootstrap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "shared/log.h"
#include "shared/os/os.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using shared::UpdateSettings;
using shared::model::FileSignature;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;

const FileSignature bootstrap{"/opt/game/bootstrap", "0123456789abcdef0123456789abcdef01234567",
                              123456};

std::string answer_body(const std::string& url, std::uint64_t len) {
  return "{\"url\":\"" + url + "\",\"len\":" + std::to_string(len) + "}";
}

mode_t mode_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Runs each case in a fresh directory, as the driver runs the procedure in the launcher home.
class DownloadBootstrap : public testing::Test {
 protected:
  DownloadBootstrap() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(home_.path());
  }
  ~DownloadBootstrap() override { std::filesystem::current_path(previous_); }

  UpdateSettings settings(const TestServer& primary, const TestServer& fallback) const {
    return {
        .primary_endpoint = primary.url(""),
        .fallback_endpoint = fallback.url("/"),
        .check = {2s, 400ms},
        .download = {2s, 400ms},
        .tries = 5,
        .ca_file = test_support::test_pki_file("ca.pem"),
    };
  }

  test_support::TempDir home_;
  std::filesystem::path previous_;
};

TEST_F(DownloadBootstrap, LauncherReplacesTheBootstrapWhateverHoldsTheLauncherLock) {
  TestServer files([](const RecordedRequest&) { return Reply::answer(200, "new bootstrap"); });
  TestServer primary(
      [&](const RecordedRequest&) {
        return Reply::answer(200, answer_body(files.url("/bootstrap"), 5));
      },
      test_support::test_pki_tls("localhost"));
  TestServer fallback([](const RecordedRequest&) { return Reply::drop(); });
  const int held = ::open("launcher.lck", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const std::string target = home_ / "bin/x86_64/bootstrap";
  testing::internal::CaptureStdout();
  shared::download_bootstrap(settings(primary, fallback), true, std::nullopt, bootstrap, target);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bootstrap update available. Downloading...\n");
  ::close(held);

  ASSERT_EQ(primary.requests().size(), 1u);
  EXPECT_EQ(
      primary.requests()[0].body,
      R"({"bootstrap":{"path":"/opt/game/bootstrap","hash":"0123456789abcdef0123456789abcdef01234567","len":123456},"launcher":null,"os":")" +
          shared::os::get_name(shared::os::determine().first) +
          R"(","is_64_bit":true,"from_launcher":true})");
  EXPECT_TRUE(fallback.requests().empty());
  // A body longer than len is taken as it is; the missing parents were made.
  EXPECT_EQ(test_support::read_file(target), "new bootstrap");
  EXPECT_EQ(mode_of(target), 0755);
  EXPECT_FALSE(std::filesystem::exists(target + ".download"));
  EXPECT_TRUE(std::filesystem::exists("bootstrap-download.lck"));
}

TEST_F(DownloadBootstrap, StalledPrimaryFallsBackAndACutOffTryIsRetriedAtOnce) {
  std::atomic<int> tries = 0;
  TestServer files([&](const RecordedRequest&) {
    if (++tries == 1) {
      return Reply()
          .send(test_support::response_head(200, {{"content-length", "11"}}) + "new")
          .pause(1h);
    }
    return Reply::answer(200, "new launcher");
  });
  TestServer primary([](const RecordedRequest&) { return Reply::stall(); },
                     test_support::test_pki_tls("localhost"));
  // The update server's status is not looked at.
  TestServer fallback([&](const RecordedRequest&) {
    return Reply::answer(404, answer_body(files.url("/launcher"), 12));
  });
  test_support::write_file(home_ / "launcher", "old launcher", 0700);
  const FileSignature launcher{home_ / "launcher", "ffffffffffffffffffffffffffffffffffffffff", 12};

  testing::internal::CaptureStdout();
  shared::download_bootstrap(settings(primary, fallback), false, launcher, bootstrap,
                             home_ / "launcher");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Launcher update available. Downloading...\n");

  ASSERT_EQ(fallback.requests().size(), 1u);
  EXPECT_EQ(fallback.requests()[0].target, "//update-check.php");
  EXPECT_THAT(
      fallback.requests()[0].body,
      testing::HasSubstr(R"("launcher":{"path":")" + home_ / "launcher" +
                         R"(","hash":"ffffffffffffffffffffffffffffffffffffffff","len":12})"));
  EXPECT_EQ(files.requests().size(), 2u);
  EXPECT_EQ(test_support::read_file(home_ / "launcher"), "new launcher");
  EXPECT_EQ(mode_of(home_ / "launcher"), 0755);
  EXPECT_FALSE(std::filesystem::exists(home_ / "launcher.download"));
}

TEST_F(DownloadBootstrap, NoUpdateTouchesNothing) {
  TestServer primary(
      [](const RecordedRequest&) { return Reply::answer(200, R"({"url":"","len":5})"); },
      test_support::test_pki_tls("localhost"));
  TestServer fallback([](const RecordedRequest&) { return Reply::drop(); });
  testing::internal::CaptureStdout();
  shared::download_bootstrap(settings(primary, fallback), false, std::nullopt, bootstrap,
                             home_ / "launcher");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(DownloadBootstrap, FailedTriesAreLoggedOnceBeforeTheBox) {
  TestServer files([](const RecordedRequest&) { return Reply::answer(404, "<html>gone</html>"); });
  TestServer primary(
      [&](const RecordedRequest&) { return Reply::answer(200, answer_body(files.url("/l"), 1)); },
      test_support::test_pki_tls("localhost"));
  TestServer fallback([](const RecordedRequest&) { return Reply::drop(); });
  const std::string target = home_ / "game \"one\"/launcher";
  const UpdateSettings update_settings = settings(primary, fallback);

  EXPECT_EXIT(
      {
        shared::log::set_sink(
            [](shared::log::Level, std::string_view where, std::string_view text) {
              std::fprintf(stderr, "log %s: %s\n", std::string(where).c_str(),
                           std::string(text).c_str());
            });
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        shared::download_bootstrap(update_settings, false, std::nullopt, bootstrap, target);
      },
      testing::ExitedWithCode(255),
      // The sanitizer's leak check of a forked child may add its own lines after these.
      testing::StartsWith("log shared: Error downloading remote file `\"" + home_.path() +
                          "/game \\\"one\\\"/launcher\"` after 5 tries: Error(Status(404), \"" +
                          files.url("/l") +
                          "\")\n"
                          "Ошибка: Не удалось загрузить удалённый файл после пяти попыток: \"" +
                          home_.path() +
                          "/game \\\"one\\\"/launcher\". \n"
                          "Проверьте интернет-соединение, отключите антивирус и брандмауер\n"));
}

}  // namespace
