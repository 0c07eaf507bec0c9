// The real bootstrap against the reference update server on the test build's endpoints: the
// player's flow from a fresh home directory, the fallback, and the progress window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "base/fatal.h"
#include "base/os.h"
#include "server/rollout/rollout_bucket.h"
#include "shared/model/file_signature.h"
#include "support/fake_zenity.h"
#include "support/loopback.h"
#include "support/minisign_key.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_pair.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

using test_support::sha1_of;

using test_support::TempDir;
using test_support::UpdateServerProcess;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

// The release of the platform that the bootstrap names in its check.
const std::string release = shared::os::get_name(shared::os::determine().first) + "/launcher";

// The expected log lines and public URLs below spell these numbers out again, so a change here
// must be made there too. Being fixed, the ports also keep two copies of these tests from running
// at once on one machine.
constexpr int primary_port = 28443;
constexpr int fallback_port = 28080;

// Builds the exact text the sample launcher prints when the bootstrap starts it. The fields of
// argument 1 are joined by a backslash and the letter n, two characters, not by a line break.
// bootstrap_path must be the program that was run, since its path, hash and length are part of the
// text.
std::string sample_launcher_output(const std::string& home, const std::vector<std::string>& args,
                                   const std::string& bootstrap_path = CLIENT_BOOTSTRAP_PATH) {
  const auto bootstrap = shared::unwrap(shared::model::FileSignature::from_path(bootstrap_path));
  std::string output = "Sample launcher: working directory " + home + "/.velmorance\n" +
                       "Sample launcher: argument 1: --bootstrap=" + bootstrap.path + "\\n" +
                       bootstrap.hash + "\\n" + std::to_string(bootstrap.len) + "\n";
  // Argument 1 is the bootstrap's own, so the player's arguments count from 2: {"--play", "two
  // words"} gives arguments 2 and 3, and the space does not split the second.
  for (std::size_t i = 0; i < args.size(); ++i) {
    output += "Sample launcher: argument " + std::to_string(i + 2) + ": " + args[i] + "\n";
  }
  return output;
}

// The log lines without their time and client address. The server writes a line once its
// response is out, so a client's next request may be logged first: tests take the lines in
// any order. The installed versions that end a check's line are left out too: they have a
// test of their own (update_server_metrics_test).
std::vector<std::string> requests_of(const std::vector<std::string>& lines) {
  std::vector<std::string> requests;
  for (const auto& line : lines) {
    const std::string request =
        std::regex_replace(line, std::regex(R"(^\S+ (https?) (\S+ via )?\S+ )"), "$1 ");
    requests.push_back(
        std::regex_replace(request, std::regex(" launcher=\\S+ bootstrap=\\S+$"), ""));
  }
  return requests;
}

// Members are destroyed in reverse order, so server_ goes before the folders it was started on. A
// test calls start_server itself, which lets it prepare the release or the home folder first.
class UpdateServerBootstrapTest : public ::testing::Test {
 protected:
  // Puts the sample launcher where the server looks for the platform's release. The home folder
  // exists but has no .velmorance in it, so a test starts with nothing installed.
  void SetUp() override {
    std::filesystem::create_directories(
        std::filesystem::path(release_dir_ / release).parent_path());
    std::filesystem::copy_file(SAMPLE_LAUNCHER_PATH, release_dir_ / release);
    std::filesystem::create_directories(home_.path());
  }

  // The new server is constructed before the assignment destroys the former one, so a second call
  // in one test must not ask for fixed ports that the first still holds. With http_port 0, the
  // port in use is read back from server_->http_port().
  void start_server(int https_port, int http_port, std::vector<std::string> extra_args = {}) {
    server_ = std::make_unique<UpdateServerProcess>(
        UpdateServerProcess::Options{.folder = release_dir_.path(),
                                     .cert_file = std::string(TEST_PKI_DIR) + "/localhost.pem",
                                     .key_file = std::string(TEST_PKI_DIR) + "/localhost-key.pem",
                                     .https_port = https_port,
                                     .http_port = http_port,
                                     .extra_args = std::move(extra_args)});
  }

  test_support::ProcessResult run_bootstrap(
      const std::vector<std::string>& args,
      std::map<std::string, std::optional<std::string>> env = {},
      const std::string& bootstrap = CLIENT_BOOTSTRAP_PATH) {
    test_support::ProcessOptions options;
    options.args = args;
    // HOME is overwritten even if the test passes one, so a run cannot touch the real home folder.
    env["HOME"] = home_.path();
    // try_emplace adds the entry only where the test gave none. The display variables therefore
    // have no value by default, whatever the developer's desktop has, and a test that wants the
    // progress window passes its own DISPLAY.
    env.try_emplace("DISPLAY", std::nullopt);
    env.try_emplace("WAYLAND_DISPLAY", std::nullopt);
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(60);
    return test_support::run_process(bootstrap, options);
  }

  std::string launcher() const { return home_ / ".velmorance/launcher"; }

  TempDir release_dir_;
  TempDir home_;
  std::unique_ptr<UpdateServerProcess> server_;
};

TEST_F(UpdateServerBootstrapTest, InstallsTheReleaseThenFindsItCurrent) {
  start_server(primary_port, fallback_port);
  const auto first = run_bootstrap({"--play", "two words"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  // The bootstrap's own line comes first, then the launcher's output on the same stream. Comparing
  // the whole text also proves that nothing else is printed.
  EXPECT_EQ(first.out, "Launcher update available. Downloading...\n" +
                           sample_launcher_output(home_.path(), {"--play", "two words"}));
  EXPECT_EQ(test_support::read_file(launcher()), test_support::read_file(SAMPLE_LAUNCHER_PATH));
  struct stat info {};
  ASSERT_EQ(::stat(launcher().c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // a stray special bit would fail the test as well.
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  const auto second = run_bootstrap({});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  // No download line this time: the check answers with an empty url and len 0, and the installed
  // launcher starts at once.
  EXPECT_EQ(second.out, sample_launcher_output(home_.path(), {}));

  const auto release_len = std::to_string(std::filesystem::file_size(SAMPLE_LAUNCHER_PATH));
  // Three lines for two runs: a check and a download for the first, a check alone for the second.
  EXPECT_THAT(
      requests_of(server_->request_lines(3)),
      UnorderedElementsAre(
          R"(https POST "/update-check.php" 200 "{\"url\":\"https://localhost:28443/releases/)" +
              release + R"(\",\"len\":)" + release_len + "}\"",
          "https GET \"/releases/" + release + "\" 200 " + release_len + " bytes",
          R"(https POST "/update-check.php" 200 "{\"url\":\"\",\"len\":0}")"));
}

TEST_F(UpdateServerBootstrapTest, ReplacesAnOutdatedLauncher) {
  std::filesystem::create_directories(home_ / ".velmorance");
  // Were this script started instead of the new release, its "old launcher" line would break the
  // comparison of the output.
  test_support::write_file(launcher(), "#!/bin/sh\necho old launcher\n", 0755);
  start_server(primary_port, fallback_port);
  const auto run = run_bootstrap({});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Launcher update available. Downloading...\n" +
                         sample_launcher_output(home_.path(), {}));
}

// With nothing on the primary port, the check and the download go to the fallback, whose
// base URL ends in "/".
TEST_F(UpdateServerBootstrapTest, FallsBackToPlainHttp) {
  // Port 0 keeps the server off the primary port, so the bootstrap finds no listener there.
  start_server(0, fallback_port);
  const auto run = run_bootstrap({});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Launcher update available. Downloading...\n" +
                         sample_launcher_output(home_.path(), {}));
  const auto release_len = std::to_string(std::filesystem::file_size(SAMPLE_LAUNCHER_PATH));
  // The double slash comes from joining the base URL's final "/" with "/update-check.php". The
  // answer names the address the check came in on, so the download stays on plain HTTP too.
  EXPECT_THAT(
      requests_of(server_->request_lines(2)),
      UnorderedElementsAre(
          R"(http POST "//update-check.php" 200 "{\"url\":\"http://127.0.0.1:28080/releases/)" +
              release + R"(\",\"len\":)" + release_len + "}\"",
          "http GET \"/releases/" + release + "\" 200 " + release_len + " bytes"));
}

// The example nginx configuration on the bootstrap's endpoints: nginx sends the release file
// itself and passes the check, in both its forms, to the update server behind it.
TEST_F(UpdateServerBootstrapTest, InstallsAReleaseThroughNginx) {
  const std::string release_len = std::to_string(std::filesystem::file_size(SAMPLE_LAUNCHER_PATH));
  const struct {
    const char* name;
    int https_port;  // where nginx serves HTTPS
    std::string public_url;
    std::string check;  // the update server's log line of the check
  } cases[] = {
      {"primary", primary_port, "https://localhost:28443",
       R"(http POST "/update-check.php" 200 "{\"url\":\"https://localhost:28443/releases/)" +
           release + R"(\",\"len\":)" + release_len + "}\""},
      {"fallback", test_support::free_loopback_port(), "http://127.0.0.1:28080",
       R"(http POST "//update-check.php" 200 "{\"url\":\"http://127.0.0.1:28080/releases/)" +
           release + R"(\",\"len\":)" + release_len + "}\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(home_ / ".velmorance");
    start_server(0, 0, {"--public-url", row.public_url, "--trusted-proxy", "127.0.0.1"});
    const TempDir cache_dir;
    const test_support::NginxServer nginx(
        test_support::replace_all(
            test_support::read_file(NGINX_EXAMPLE_PATH),
            {{"@SERVER_NAMES@", "localhost 127.0.0.1"},
             {"@HTTPS_PORT@", "127.0.0.1:" + std::to_string(row.https_port)},
             {"@HTTP_PORT@", "127.0.0.1:" + std::to_string(fallback_port)},
             {"@CERTIFICATE@", std::string(TEST_PKI_DIR) + "/localhost.pem"},
             {"@CERTIFICATE_KEY@", std::string(TEST_PKI_DIR) + "/localhost-key.pem"},
             {"@CACHE_FOLDER@", cache_dir.path()},
             {"@UPDATE_SERVER@", "127.0.0.1:" + std::to_string(server_->http_port())}}),
        fallback_port);

    const auto run = run_bootstrap({});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "Launcher update available. Downloading...\n" +
                           sample_launcher_output(home_.path(), {}));
    EXPECT_EQ(test_support::read_file(launcher()), test_support::read_file(SAMPLE_LAUNCHER_PATH));
    // nginx passed the check on, and fetched the file once into its cache; the update server
    // saw the player's address.
    const std::string fetched =
        "http GET \"/releases/" + release + "\" 200 " + release_len + " bytes";
    const std::regex from_player(R"(^\S+ http 127\.0\.0\.1 via 127\.0\.0\.1:\d+ )");
    const auto lines = server_->request_lines(2);
    for (const auto& line : lines)
      EXPECT_TRUE(std::regex_search(line, from_player)) << line;
    EXPECT_THAT(requests_of(lines), UnorderedElementsAre(row.check, fetched));
    EXPECT_THAT(nginx.access_log(), ::testing::HasSubstr("\"GET /releases/" + release +
                                                         " HTTP/1.1\" 200 " + release_len + " "));
  }
}

// A bootstrap with an update key fetches the release's signature beside it, and installs
// only a signed release.
TEST_F(UpdateServerBootstrapTest, ServesTheSignatureBesideTheRelease) {
  const auto key = test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update");
  start_server(primary_port, fallback_port);

  // Unsigned: five tries, the download-failure box, nothing installed.
  const auto unsigned_run = run_bootstrap({}, {}, CLIENT_BOOTSTRAP_SIGNED_PATH);
  EXPECT_EQ(unsigned_run.exit_status, 255);
  EXPECT_THAT(unsigned_run.err,
              ::testing::HasSubstr("Не удалось загрузить удалённый файл после пяти попыток"));
  EXPECT_FALSE(std::filesystem::exists(launcher()));

  // The server is already running, so the signature must be picked up from the folder without a
  // restart.
  key.sign_release(release_dir_ / release);
  const auto signed_run = run_bootstrap({}, {}, CLIENT_BOOTSTRAP_SIGNED_PATH);
  EXPECT_EQ(signed_run.exit_status, 0) << signed_run.err;
  EXPECT_EQ(signed_run.out,
            "Launcher update available. Downloading...\n" +
                sample_launcher_output(home_.path(), {}, CLIENT_BOOTSTRAP_SIGNED_PATH));

  // The unsigned run: the check, then five tries that end at the missing signature, before
  // the release is asked for. The signed run: the check, the signature and the release.
  std::vector<::testing::Matcher<std::string>> expected;
  // Only the start of each line is compared, which leaves out the bodies and lengths.
  const auto add = [&](int times, const std::string& start) {
    for (int i = 0; i < times; ++i)
      expected.push_back(::testing::StartsWith(start));
  };
  // The counts must add up to the number of lines asked for below: 2 + 5 + 1 + 1 = 9.
  add(2, "https POST \"/update-check.php\" 200");
  add(5, "https GET \"/releases/" + release + ".minisig\" 404");
  add(1, "https GET \"/releases/" + release + ".minisig\" 200");
  // The closing quote after the path keeps this from matching the .minisig lines.
  add(1, "https GET \"/releases/" + release + "\" 200");
  EXPECT_THAT(requests_of(server_->request_lines(9)),
              ::testing::UnorderedElementsAreArray(expected));
}

// Where a display is set, the download shows in zenity's progress window; the player's
// standard output stays the same.
TEST_F(UpdateServerBootstrapTest, ShowsTheDownloadInAProgressWindow) {
  if (shared::os::determine().first != shared::os::Os::Linux)
    GTEST_SKIP() << "only Linux has a progress window";
  // Must exist before the run below, which reads PATH from the test's environment and hands it to
  // the bootstrap.
  const test_support::FakeZenity zenity;
  start_server(primary_port, fallback_port);
  const auto run = run_bootstrap({}, {{"DISPLAY", ":99"}, {"PATH", ::getenv("PATH")}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Launcher update available. Downloading...\n" +
                         sample_launcher_output(home_.path(), {}));

  ASSERT_TRUE(zenity.ended());
  EXPECT_EQ(zenity.args(),
            "--progress\n--no-cancel\n--auto-close\n--width=420\n"
            "--title=Загрузка обновления лаунчера...\n--text=Загрузка обновления лаунчера...\n");
  // Each showing: the percentage, then the title and the amounts; the bar fills at the end.
  const std::string text =
      "#Загрузка обновления лаунчера\\.\\.\\.\\\\n[0-9]+,[0-9] из [0-9]+,[0-9] МБ";
  // Any number of showings from 0 to 99, then exactly one at 100. Earlier showings may have more
  // text after the amounts, the last may not. The "\\n" within the text is a literal backslash and
  // n, which keeps title and amounts on one input line.
  EXPECT_THAT(zenity.input(),
              MatchesRegex("(([0-9]|[1-9][0-9])\n" + text + "[^\n]*\n)*100\n" + text + "\n"));
}

// Releases published by the server's publish command: the sample launcher with bytes after
// it that differ between the two as a rebuild's do.
class PublishedReleaseTest : public UpdateServerBootstrapTest {
 protected:
  void SetUp() override {
    UpdateServerBootstrapTest::SetUp();
    // The base class put an unpublished copy here; these tests want only what the publish command
    // writes.
    std::filesystem::remove(release_dir_ / release);
    const auto pair = test_support::release_pair(300'000, 31);
    const std::string program = test_support::read_file(SAMPLE_LAUNCHER_PATH);
    // The program comes first, so each release still runs as the sample launcher, while the
    // different tails give the two different hashes.
    first_ = program + pair.before;
    second_ = program + pair.after;
  }

  // Publishes the bytes as the platform's launcher, signed with the test update key when asked.
  void publish(const std::string& bytes, bool with_signature = false,
               const std::vector<std::string>& extra = {}) {
    const std::string file = files_ / ("release-" + std::to_string(published_++));
    test_support::write_file(file, bytes, 0755);
    std::vector<std::string> args = {"publish", "--folder", release_dir_.path(), "--os", platform(),
                                     "--file",  file};
    args.insert(args.end(), extra.begin(), extra.end());
    if (with_signature) {
      test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update")
          .sign_release(file, test_support::MinisignKey::Algorithm::Hashed, "launcher", platform());
      args.insert(args.end(), {"--public-key", std::string(UPDATE_KEY_DIR) + "/update.pub"});
    }
    const auto run = test_support::run_process(UPDATE_SERVER_PATH, {.args = args});
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }

  static std::string platform() { return shared::os::get_name(shared::os::determine().first); }

  // Installs the first release with a full download, then publishes the second and runs the
  // bootstrap again; returns the server's log lines of that run.
  std::vector<std::string> update_from_first_to_second(const std::string& program,
                                                       bool with_signature) {
    publish(first_, with_signature);
    start_server(primary_port, fallback_port);
    const auto first_run = run_bootstrap({}, {}, program);
    EXPECT_EQ(first_run.exit_status, 0) << first_run.err;
    // Compared with == inside EXPECT_TRUE so that a failure does not print two whole binaries.
    EXPECT_TRUE(test_support::read_file(launcher()) == first_);
    // Two lines for the check and the release, three with the signature. The count marks where the
    // second run's lines begin.
    const std::size_t first_lines = server_->request_lines(2 + (with_signature ? 1 : 0)).size();

    // Published while the server runs, so the second check must see the new release without a
    // restart.
    publish(second_, with_signature);
    const auto second_run = run_bootstrap({"--second"}, {}, program);
    EXPECT_EQ(second_run.exit_status, 0) << second_run.err;
    EXPECT_EQ(second_run.out, "Launcher update available. Downloading...\n" +
                                  sample_launcher_output(home_.path(), {"--second"}, program));
    EXPECT_TRUE(test_support::read_file(launcher()) == second_);
    // Neither the patch nor a partial download may be left beside the launcher.
    EXPECT_FALSE(std::filesystem::exists(launcher() + ".patch"));
    EXPECT_FALSE(std::filesystem::exists(launcher() + ".download"));
    auto lines = requests_of(server_->request_lines(first_lines + 2 + (with_signature ? 1 : 0)));
    // Skips the first run's lines. When signed, first_lines is 3, six lines are asked for and the
    // last three are returned.
    return {lines.begin() + static_cast<std::ptrdiff_t>(first_lines), lines.end()};
  }

  TempDir files_;
  int published_ = 0;
  std::string first_;
  std::string second_;
};

TEST_F(PublishedReleaseTest, TheNextReleaseComesAsAPatchAgainstTheInstalledOne) {
  const std::string patch =
      "/releases/" + platform() + "/patches/" + sha1_of(first_) + "-" + sha1_of(second_) + ".zst";
  // The two lines matched below are all there may be, so a fallback to the full release would fail
  // the test.
  const auto lines = update_from_first_to_second(CLIENT_BOOTSTRAP_PATH, false);
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                         ::testing::StartsWith("https POST \"/update-check.php\" 200"),
                         ::testing::StartsWith("https GET \"" + patch + "\" 200")));
}

TEST_F(PublishedReleaseTest, ASignedPatchedReleaseIsCheckedByTheReleasesSignature) {
  const std::string patch =
      "/releases/" + platform() + "/patches/" + sha1_of(first_) + "-" + sha1_of(second_) + ".zst";
  const auto lines = update_from_first_to_second(CLIENT_BOOTSTRAP_SIGNED_PATH, true);
  // The folder is named by the release's SHA-1 and its signature's.
  const std::string signature =
      test_support::read_file(release_dir_ / (platform() + "/launcher.minisig"));
  const std::string named =
      "/releases/" + platform() + "/" + sha1_of(second_) + "/" + sha1_of(signature) + "/launcher";
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                         ::testing::StartsWith("https POST \"/update-check.php\" 200"),
                         ::testing::StartsWith("https GET \"" + named + ".minisig\" 200"),
                         ::testing::StartsWith("https GET \"" + patch + "\" 200")));
  EXPECT_EQ(test_support::read_file(launcher() + ".minisig"),
            test_support::read_file(release_dir_ / (named.substr(10) + ".minisig")));
}

TEST_F(PublishedReleaseTest, ALauncherTheServerHasNoPatchForGetsTheWholeRelease) {
  std::filesystem::create_directories(home_ / ".velmorance");
  test_support::write_file(launcher(), "#!/bin/sh\necho old launcher\n", 0755);
  publish(first_);
  publish(second_);
  start_server(primary_port, fallback_port);
  const auto run = run_bootstrap({});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(test_support::read_file(launcher()) == second_);
  const std::string named =
      "/releases/" + platform() + "/" + sha1_of(second_) + "/unsigned/launcher";
  EXPECT_THAT(requests_of(server_->request_lines(2)),
              ::testing::UnorderedElementsAre(
                  ::testing::StartsWith("https POST \"/update-check.php\" 200"),
                  "https GET \"" + named + "\" 200 " + std::to_string(second_.size()) + " bytes"));
}

// Publish weighs the generations of its list as a bootstrap of that list does: after a release
// of the first generation, one of the second signed a day before it is published and the
// bootstrap installs it; then one of the first, signed later, is refused by publish, which
// every player of the second would refuse, and the player stays on the second.
TEST_F(PublishedReleaseTest, PublishTakesTheGenerationsThatABootstrapOfItsListTakes) {
  const auto first_key = test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update");
  const auto second_key = test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update-2");
  const std::string keys = files_ / "update-keys.pub";
  test_support::write_file(keys, test_support::read_file(first_key.public_key_file()) +
                                     test_support::read_file(second_key.public_key_file()));
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto publish_signed = [&](const std::string& bytes, const test_support::MinisignKey& key,
                                  std::uint64_t signed_at) {
    const std::string file = files_ / ("release-" + std::to_string(published_++));
    test_support::write_file(file, bytes, 0755);
    key.sign_at(file, signed_at, "launcher", platform());
    return test_support::run_process(UPDATE_SERVER_PATH,
                                     {.args = {"publish", "--folder", release_dir_.path(), "--os",
                                               platform(), "--file", file, "--public-key", keys}});
  };
  const auto player_run = [&] { return run_bootstrap({}, {}, CLIENT_BOOTSTRAP_TWO_KEYS_PATH); };
  const std::string updated = "Launcher update available. Downloading...\n";

  const auto first = publish_signed(first_, first_key, now - 86400);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  start_server(primary_port, fallback_port);
  const auto installed_first = player_run();
  EXPECT_EQ(installed_first.exit_status, 0) << installed_first.err;
  EXPECT_TRUE(test_support::read_file(launcher()) == first_);

  const auto second = publish_signed(second_, second_key, now - 2 * 86400);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  const auto installed_second = player_run();
  EXPECT_EQ(installed_second.exit_status, 0) << installed_second.err;
  EXPECT_THAT(installed_second.out, ::testing::StartsWith(updated));
  EXPECT_TRUE(test_support::read_file(launcher()) == second_);

  const auto refused = publish_signed(first_ + "#", first_key, now);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("earlier than key " + second_key.key_id()));
  const auto stayed = player_run();
  EXPECT_EQ(stayed.exit_status, 0) << stayed.err;
  EXPECT_THAT(stayed.out, ::testing::Not(::testing::HasSubstr(updated)));
  EXPECT_TRUE(test_support::read_file(launcher()) == second_);
}

enum class Share { Inside, Outside };

// A player without a launcher, or with one the folder does not know, is never told "no update"
// by a rollout: inside the share it gets the new release, outside it the release before, and
// where there is none (a first release, the one before published again) the release in place,
// whatever its share. Each row is a folder of its own and a real bootstrap's first run.
TEST_F(PublishedReleaseTest, APlayerWithoutALauncherAlwaysGetsOne) {
  // The release, with bytes added after it until the bootstrap's address, 127.0.0.1, falls
  // inside a 10 % share of it, or outside.
  const auto release_for = [](const std::string& release, Share share) {
    for (std::string variant = release;; variant += '.') {
      const bool inside = update_server::rollout_bucket("127.0.0.1", sha1_of(variant)) < 10;
      if (inside == (share == Share::Inside))
        return variant;
    }
  };
  const std::string first = release_for(first_, Share::Outside);
  const std::string outside = release_for(second_, Share::Outside);
  const std::string inside = release_for(second_, Share::Inside);
  struct Step {
    const std::string* release;
    std::vector<std::string> extra;  // options of its publish; {"rollout", ...}: that command
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool unknown_launcher;
    const std::string* installed;
  } rows[] = {
      {"a first release at 0 %", {{&first, {"--rollout", "0"}}}, false, &first},
      {"a first release at 10 %", {{&first, {"--rollout", "10"}}}, false, &first},
      {"a first release at 100 %", {{&first, {}}}, false, &first},
      {"a first release, halted",
       {{&first, {"--rollout", "10"}}, {nullptr, {"rollout", "--halt"}}},
       false,
       &first},
      {"a first release at 0 %, over a launcher the folder does not know",
       {{&first, {"--rollout", "0"}}},
       true,
       &first},
      {"a later release at 0 %", {{&first, {}}, {&outside, {"--rollout", "0"}}}, false, &first},
      {"a later release at 10 %, outside",
       {{&first, {}}, {&outside, {"--rollout", "10"}}},
       false,
       &first},
      {"a later release at 10 %, inside",
       {{&first, {}}, {&inside, {"--rollout", "10"}}},
       false,
       &inside},
      {"a later release at 100 %", {{&first, {}}, {&outside, {}}}, false, &outside},
      {"the release before published again at 10 %, outside",
       {{&first, {}}, {&outside, {"--rollout", "10"}}, {&first, {"--rollout", "10"}}},
       false,
       &first},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.reset();
    std::filesystem::remove_all(release_dir_ / platform());
    std::filesystem::remove_all(home_ / ".velmorance");
    if (row.unknown_launcher) {
      std::filesystem::create_directories(home_ / ".velmorance");
      test_support::write_file(launcher(), "#!/bin/sh\necho a launcher of its own\n", 0755);
    }
    for (const Step& step : row.steps) {
      if (step.release) {
        publish(*step.release, false, step.extra);
        continue;
      }
      std::vector<std::string> args = {step.extra.front(), "--folder", release_dir_.path(), "--os",
                                       platform()};
      args.insert(args.end(), step.extra.begin() + 1, step.extra.end());
      const auto changed = test_support::run_process(UPDATE_SERVER_PATH, {.args = args});
      ASSERT_EQ(changed.exit_status, 0) << changed.err;
    }
    start_server(primary_port, fallback_port);
    const auto run = run_bootstrap({});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "Launcher update available. Downloading...\n" +
                           sample_launcher_output(home_.path(), {}));
    EXPECT_TRUE(std::filesystem::exists(launcher()) &&
                test_support::read_file(launcher()) == *row.installed);
  }
}

// The metrics' sign of failed installs, with real bootstraps: each run whose download fails
// (the files' address refuses every connection) checks again and is offered the release again;
// a run that installs the release and one that then finds it current are offered it once.
TEST_F(PublishedReleaseTest, TheReleaseOfferedAgainIsTheSignOfFailedInstalls) {
  publish(first_);
  const std::string offered = R"({os=")" + platform() + R"(",release=")" + sha1_of(first_) +
                              R"(",label="",role="in_place"})";
  const auto offers = [&] {
    httplib::Client client("127.0.0.1", server_->http_port());
    const auto metrics = client.Get("/metrics");
    EXPECT_TRUE(metrics);
    std::map<std::string, std::string> counted;
    for (const char* name : {"update_server_offers_total", "update_server_offered_again_total"}) {
      const std::string series = name + offered + " ";
      const auto at = metrics ? metrics->body.find(series) : std::string::npos;
      counted[name] = at == std::string::npos
                          ? "absent"
                          : metrics->body.substr(at + series.size(),
                                                 metrics->body.find('\n', at) - at - series.size());
    }
    return std::pair(counted["update_server_offers_total"],
                     counted["update_server_offered_again_total"]);
  };

  const test_support::RefusingPort nowhere;
  start_server(primary_port, fallback_port,
               {"--public-url", "https://localhost:" + std::to_string(nowhere.port())});
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const auto failed = run_bootstrap({});
    EXPECT_EQ(failed.exit_status, 255) << failed.err;
    EXPECT_FALSE(std::filesystem::exists(launcher()));
  }
  EXPECT_EQ(offers(), std::pair(std::string("3"), std::string("2")));

  server_.reset();
  start_server(primary_port, fallback_port);
  const auto installed = run_bootstrap({});
  EXPECT_EQ(installed.exit_status, 0) << installed.err;
  EXPECT_TRUE(test_support::read_file(launcher()) == first_);
  const auto current = run_bootstrap({});
  EXPECT_EQ(current.exit_status, 0) << current.err;
  EXPECT_EQ(offers(), std::pair(std::string("1"), std::string("0")));
}

}  // namespace
