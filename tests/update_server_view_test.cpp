// The view of the release folder that a real server answers its checks from, against the real
// publish and rollout commands and releases put in place by hand: what a check names after
// each change, the order of what checks see, a folder swapped for another, and folders that
// the server cannot follow, whose files each check looks at. Order and content, never time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/system.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::UpdateServerProcess;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto enough_time = std::chrono::seconds(60);

const std::string from_views =
    "update-server: checks are answered from the folder as last read; it is read anew at each "
    "change";
const std::string from_files = "update-server: checks look at the release files each time: ";

using test_support::sha1_of;

std::string check_body(const std::optional<std::string>& launcher_sha1) {
  const std::string launcher =
      launcher_sha1
          ? R"({"path":"/home/p/.velmorance/launcher","hash":")" + *launcher_sha1 + R"(","len":1})"
          : "null";
  return R"({"bootstrap":{"path":"/home/p/bootstrap","hash":")" + std::string(40, 'b') +
         R"(","len":7},"launcher":)" + launcher +
         R"(,"os":"linux","is_64_bit":true,"from_launcher":false})";
}

/// What a check's answer offers: the SHA-1 in the URL of a published release, "len N" for a
/// release put in place by hand (its plain URL says nothing more), "" for no update, and the
/// answer itself for anything else.
std::string offered(const std::string& answer) {
  static const std::regex none(R"(\{"url":"","len":0\})");
  static const std::regex named(R"(/releases/linux/([0-9a-f]{40})/(unsigned|[0-9a-f]{40})/)");
  static const std::regex by_hand(R"(/releases/linux/launcher","len":(\d+)\})");
  const auto body_start = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200 ") || body_start == std::string::npos)
    return answer;
  const std::string body = answer.substr(body_start + 4);
  std::smatch match;
  if (std::regex_match(body, none))
    return "";
  if (std::regex_search(body, match, named))
    return match[1];
  if (std::regex_search(body, match, by_hand))
    return "len " + match[1].str();
  return answer;
}

class FolderViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = test_support::make_localhost_pki(pki_dir_->path());
  }
  static void TearDownTestSuite() { delete pki_dir_; }

  // Releases that differ a little, each publishable as a patch from the one before.
  FolderViewTest() {
    fs::create_directories(folder());
    std::string release = test_support::random_bytes(100 << 10, 7);
    for (int i = 0; i < 24; ++i) {
      release.replace(static_cast<std::size_t>(i) * 1000, 100,
                      test_support::random_bytes(100, 100 + static_cast<unsigned>(i)));
      releases_.push_back(release);
      sha1s_.push_back(sha1_of(release));
    }
  }

  std::string folder() const { return root_ / "releases"; }

  std::vector<std::string> publish_args(int release, std::vector<std::string> extra = {}) {
    const std::string file = root_ / ("release-" + std::to_string(release));
    test_support::write_file(file, releases_[static_cast<std::size_t>(release)]);
    std::vector<std::string> args = {"publish", "--folder", folder(), "--os",
                                     "linux",   "--file",   file};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  void publish(int release, std::vector<std::string> extra = {}) {
    const auto published = test_support::run_process(
        UPDATE_SERVER_PATH, {.args = publish_args(release, std::move(extra))});
    ASSERT_EQ(published.exit_status, 0) << published.out << published.err;
  }

  void rollout(std::vector<std::string> change) {
    std::vector<std::string> args = {"rollout", "--folder", folder(), "--os", "linux"};
    args.insert(args.end(), change.begin(), change.end());
    const auto changed = test_support::run_process(UPDATE_SERVER_PATH, {.args = args});
    ASSERT_EQ(changed.exit_status, 0) << changed.out << changed.err;
  }

  /// A launcher of len bytes put in place by hand, renamed over the one there.
  std::string place_by_hand(std::size_t len, unsigned seed) {
    const std::string bytes = test_support::random_bytes(len, seed);
    test_support::write_file(folder() + "/linux/.launcher.new", bytes, 0755);
    fs::rename(folder() + "/linux/.launcher.new", folder() + "/linux/launcher");
    return sha1_of(bytes);
  }

  std::unique_ptr<UpdateServerProcess> start_server(std::vector<std::string> run_under = {},
                                                    std::string path = "") {
    return std::make_unique<UpdateServerProcess>(
        UpdateServerProcess::Options{.folder = path.empty() ? folder() : path,
                                     .cert_file = pki_.cert_file,
                                     .key_file = pki_.key_file,
                                     .run_under = std::move(run_under)});
  }

  /// The server under strace, each reading of the folder anew held up for 300 ms at its start
  /// (at its look at the file system's type, which nothing else makes): a check made right
  /// after a command meets a view that is not read anew yet.
  static std::vector<std::string> views_held_up() {
    return {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
            STRACE_PATH,    "-f",
            "-qq",          "-o",
            "/dev/null",    "--seccomp-bpf",
            "-e",           "trace=statfs",
            "-e",           "inject=statfs:delay_enter=300000"};
  }

  /// What the server offers a player who has the launcher given (none: no launcher).
  static std::string offered_to(UpdateServerProcess& server,
                                const std::optional<std::string>& installed) {
    const std::string body = check_body(installed);
    const std::string request =
        "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address =
        test_support::loopback_address(static_cast<std::uint16_t>(server.http_port()));
    std::string received;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const timeval limit{60, 0};
      ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      (void)::send(socket, request.data(), request.size(), 0);
      char buffer[4096];
      for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(socket);
    server.read_pending();
    return offered(received);
  }

  /// Checks until the answer is the one wanted (a change made by hand is seen once its
  /// notification is taken in), every answer before it one of those of the state before;
  /// gives up after a minute, failing.
  static void wait_for_offer(UpdateServerProcess& server,
                             const std::optional<std::string>& installed, const std::string& wanted,
                             const std::vector<std::string>& before) {
    const auto deadline = std::chrono::steady_clock::now() + enough_time;
    for (std::string answer; (answer = offered_to(server, installed)) != wanted;) {
      ASSERT_THAT(before, Contains(answer)) << "neither the state before nor the one after";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never offered " << wanted;
    }
  }

  static inline TempDir* pki_dir_ = nullptr;
  static inline test_support::LocalhostPki pki_;
  TempDir root_;
  std::vector<std::string> releases_;
  std::vector<std::string> sha1s_;
};

// A check made once a publish or rollout command has ended is answered from what it did, on
// a server that answers from its view of the folder and is slow to read it anew: each of 12
// publishes to nobody, then the rollout to everyone.
TEST_F(FolderViewTest, EachCheckAfterAPublishOrARolloutIsAnsweredFromWhatItDid) {
  publish(0);
  const auto server = start_server(views_held_up());
  EXPECT_THAT(server->server_lines(), Contains(from_views));
  for (int release = 1; release <= 12; ++release) {
    SCOPED_TRACE(release);
    const std::string& earlier = sha1s_[static_cast<std::size_t>(release - 1)];
    publish(release, {"--rollout", "0"});
    // Offered to nobody: the player keeps the release it has, the newcomer gets that one.
    ASSERT_EQ(offered_to(*server, earlier), "");
    ASSERT_EQ(offered_to(*server, std::nullopt), earlier);
    rollout({"--percent", "100"});
    ASSERT_EQ(offered_to(*server, earlier), sha1s_[static_cast<std::size_t>(release)]);
    ASSERT_EQ(offered_to(*server, std::nullopt), sha1s_[static_cast<std::size_t>(release)]);
  }
  EXPECT_THAT(server->server_lines(), Not(Contains(HasSubstr(from_files))));
}

// Releases put in place by hand on a folder the server answers from its view of: each is
// offered once the server has taken in its notification, and no check after that offers the
// one before it again.
TEST_F(FolderViewTest, AReleasePutInPlaceByHandIsSeenAndNotLost) {
  publish(0);
  const auto server = start_server();
  std::string before = sha1s_[0];
  for (unsigned placed = 1; placed <= 10; ++placed) {
    SCOPED_TRACE(placed);
    const std::size_t len = 5000 + placed;
    const std::string sha1 = place_by_hand(len, placed);
    const std::string wanted = "len " + std::to_string(len);
    wait_for_offer(*server, std::nullopt, wanted, {before});
    for (int again = 0; again < 5; ++again)
      ASSERT_EQ(offered_to(*server, std::nullopt), wanted);
    ASSERT_EQ(offered_to(*server, sha1), "") << "its holder is current";
    before = wanted;
  }
  // The publish after them names its release at once.
  publish(1);
  EXPECT_EQ(offered_to(*server, std::nullopt), sha1s_[1]);
}

// While releases are published one after another, every check names the release in place or
// a later one than the check before it did: views only move forward.
TEST_F(FolderViewTest, NoCheckSeesAnOlderStateThanACheckBeforeIt) {
  constexpr int published = 12;
  publish(0);
  const auto server = start_server();
  std::string script;
  for (int release = 1; release <= published; ++release) {
    std::string line = "'" + std::string(UPDATE_SERVER_PATH) + "'";
    for (const std::string& arg : publish_args(release))
      line += " '" + arg + "'";
    script += line + " >/dev/null || exit 1\n";
  }
  const pid_t publishing = shared::unwrap(shared::sys::spawn("/bin/sh", {"-c", script}));
  std::vector<int> seen;
  int status = -1;
  for (bool done = false; !done;) {
    // The publishes' end is looked for before the check, so that the last check is one made
    // after them.
    done = ::waitpid(publishing, &status, WNOHANG) == publishing;
    const std::string answer = offered_to(*server, std::nullopt);
    const auto at = std::ranges::find(sha1s_, answer);
    ASSERT_NE(at, sha1s_.end()) << answer;
    seen.push_back(static_cast<int>(at - sha1s_.begin()));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::ranges::is_sorted(seen));
  EXPECT_EQ(seen.back(), published);
}

// The folder renamed away and another put at its path: the server follows the new one once it
// is told of the move, never goes back to the old one, and from then on a check after a
// publish into it names what was published.
TEST_F(FolderViewTest, AFolderSwappedForAnotherIsFollowed) {
  publish(0);
  const auto server = start_server();
  ASSERT_EQ(offered_to(*server, std::nullopt), sha1s_[0]);
  const std::string other = root_ / "other";
  fs::create_directories(other);
  const std::string file = root_ / "release-5";
  test_support::write_file(file, releases_[5]);
  const auto made = test_support::run_process(
      UPDATE_SERVER_PATH,
      {.args = {"publish", "--folder", other, "--os", "linux", "--file", file}});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  fs::rename(folder(), root_ / "old");
  fs::rename(other, folder());
  // Between the two renames there is no folder, and so no release, for a moment.
  wait_for_offer(*server, std::nullopt, sha1s_[5], {sha1s_[0], ""});
  for (int release = 6; release < 9; ++release) {
    publish(release);
    EXPECT_EQ(offered_to(*server, std::nullopt), sha1s_[static_cast<std::size_t>(release)]);
  }
}

// Where the server cannot follow the folder it says so at its start and looks at the files at
// each check: every check after a publish or a release put in place by hand is answered from
// it at once. The notifications are taken from the server by failing their system calls.
TEST_F(FolderViewTest, AFolderThatCannotBeFollowedIsLookedAtAtEachCheck) {
  const struct {
    const char* name;
    std::vector<std::string> strace;
    std::string says;
    std::string error;
  } rows[] = {
      {"no notifications on this system",
       {"-e", "trace=inotify_init1", "-e", "inject=inotify_init1:error=ENOSYS"},
       "the system gives no notifications of changes: ",
       "Function not implemented"},
      {"a folder that cannot be watched",
       {"-e", "trace=inotify_add_watch", "-e", "inject=inotify_add_watch:error=ENOSPC"},
       "the folder cannot be watched: ",
       "No space left on device"},
  };
  publish(0);
  int release = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> run_under = {
        "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", STRACE_PATH, "-f", "-qq", "-o", "/dev/null"};
    run_under.insert(run_under.end(), row.strace.begin(), row.strace.end());
    const auto server = start_server(run_under);
    EXPECT_THAT(server->server_lines(),
                Contains(AllOf(StartsWith(from_files + row.says), HasSubstr(row.error))));
    for (int step = 0; step < 3; ++step, ++release) {
      publish(release);
      EXPECT_EQ(offered_to(*server, std::nullopt), sha1s_[static_cast<std::size_t>(release)]);
      const std::size_t len = 3000 + static_cast<std::size_t>(release);
      place_by_hand(len, static_cast<unsigned>(release));
      EXPECT_EQ(offered_to(*server, std::nullopt), "len " + std::to_string(len));
    }
  }
}

// A folder that no publish, prune or rollout command has changed has no change count: its
// files are looked at at each check, and the first command on it makes the count, from which
// on the checks are answered from the view, each check after a command from what it did.
TEST_F(FolderViewTest, AFolderWithoutAChangeCountIsLookedAtUntilACommandMakesOne) {
  fs::create_directories(folder() + "/linux");
  place_by_hand(4000, 1);
  const auto server = start_server();
  EXPECT_THAT(server->server_lines(),
              Contains(from_files +
                       "the folder has no change count (.change-count) yet; the first publish, "
                       "prune or rollout command makes it"));
  EXPECT_EQ(offered_to(*server, std::nullopt), "len 4000");
  place_by_hand(4001, 2);
  EXPECT_EQ(offered_to(*server, std::nullopt), "len 4001");
  for (int release = 0; release < 4; ++release) {
    publish(release);
    EXPECT_EQ(offered_to(*server, std::nullopt), sha1s_[static_cast<std::size_t>(release)]);
  }
  const auto deadline = std::chrono::steady_clock::now() + enough_time;
  while (!std::ranges::count(server->server_lines(), from_views) &&
         std::chrono::steady_clock::now() < deadline)
    (void)offered_to(*server, std::nullopt);
  EXPECT_THAT(server->server_lines(), Contains(from_views));
}

}  // namespace
