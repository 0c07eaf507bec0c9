// A release rolled out to a share of players: the real publish and rollout commands on a real
// folder, and real servers answering checks that come from many addresses of 127.0.0.0/8.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/rollout/rollout_file.h"
#include "support/loopback.h"
#include "support/metric_samples.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::sha1_of;

// The address of the n-th stand-in player: every address of 127.0.0.0/8 is this machine's.
std::string player(int n) {
  return "127.10." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// A connection from the given loopback address; reads give up after a minute.
int connect_from(const std::string& source, int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in address = test_support::loopback_address(static_cast<std::uint16_t>(port));
  if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  const timeval limit{60, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

std::string check_body(const std::optional<std::string>& launcher_sha1) {
  const std::string launcher =
      launcher_sha1
          ? R"({"path":"/home/p/.velmorance/launcher","hash":")" + *launcher_sha1 + R"(","len":1})"
          : "null";
  return R"({"bootstrap":{"path":"/home/p/bootstrap","hash":")" + std::string(40, 'b') +
         R"(","len":7},"launcher":)" + launcher +
         R"(,"os":"linux","is_64_bit":true,"from_launcher":false})";
}

using test_support::samples_of;

std::string value_in(const std::map<std::string, std::string>& samples, const std::string& series) {
  const auto found = samples.find(series);
  return found == samples.end() ? "absent" : found->second;
}

// The series that says the folder holds a launcher release in a role.
std::string info(const std::string& sha1, const std::string& role) {
  return R"(update_server_release_info{os="linux",file="launcher",release=")" + sha1 +
         R"(",label="",role=")" + role + "\"}";
}

// What the answer offers: the SHA-1 its URL names the release by, "" for no update, "?" for
// anything else.
std::string offered(const std::string& answer) {
  static const std::regex none(R"(\{"url":"","len":0\})");
  static const std::regex named(
      R"(\{"url":"http://[^"]*/releases/linux/([0-9a-f]{40})/(unsigned|[0-9a-f]{40})/launcher")");
  const auto body_start = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || body_start == std::string::npos)
    return "?";
  const std::string body = answer.substr(body_start + 4);
  std::smatch match;
  if (std::regex_match(body, none))
    return "";
  if (std::regex_search(body, match, named))
    return match[1];
  return "?";
}

class RolloutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir;
    pki_ = test_support::make_localhost_pki(pki_dir_->path());
  }
  static void TearDownTestSuite() { delete pki_dir_; }

  // Releases that differ a little, each publishable as a patch from the one before.
  RolloutTest() {
    std::string release = test_support::random_bytes(200 << 10, 31);
    for (int i = 0; i < 4; ++i) {
      release.replace(static_cast<std::size_t>(i) * 1000, 100,
                      test_support::random_bytes(100, 40 + static_cast<unsigned>(i)));
      releases_.push_back(release);
      sha1s_.push_back(sha1_of(release));
    }
  }

  test_support::ProcessResult run(std::vector<std::string> args) {
    return test_support::run_process(UPDATE_SERVER_PATH, {.args = std::move(args)});
  }

  void publish(int release, std::vector<std::string> extra = {}) {
    publish_bytes(releases_[static_cast<std::size_t>(release)], std::move(extra));
  }

  void publish_bytes(const std::string& bytes, std::vector<std::string> extra = {}) {
    const std::string file = files_ / "release";
    test_support::write_file(file, bytes);
    std::vector<std::string> args = {"publish", "--folder", folder_.path(), "--os", "linux",
                                     "--file",  file};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto published = run(args);
    ASSERT_EQ(published.exit_status, 0) << published.out << published.err;
  }

  void rollout(std::vector<std::string> change) {
    std::vector<std::string> args = {"rollout", "--folder", folder_.path(), "--os", "linux"};
    args.insert(args.end(), change.begin(), change.end());
    const auto changed = run(args);
    ASSERT_EQ(changed.exit_status, 0) << changed.out << changed.err;
  }

  std::unique_ptr<test_support::UpdateServerProcess> start_server(
      std::vector<std::string> extra_args = {}) {
    return std::make_unique<test_support::UpdateServerProcess>(
        test_support::UpdateServerProcess::Options{.folder = folder_.path(),
                                                   .cert_file = pki_.cert_file,
                                                   .key_file = pki_.key_file,
                                                   .extra_args = std::move(extra_args)});
  }

  // Sends a request from the source address on a connection of its own and reads all that
  // comes back ("no connection" when none is made).
  static std::string exchange(test_support::UpdateServerProcess& server, const std::string& source,
                              const std::string& request) {
    const int socket = connect_from(source, server.http_port());
    if (socket < 0)
      return "no connection";
    (void)::send(socket, request.data(), request.size(), 0);
    std::string received;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(n));
    ::close(socket);
    server.read_pending();
    return received;
  }

  // The release a server offers the player who has the given launcher (none: no launcher).
  // Through a proxy, when one is named: from its address, the player's in X-Forwarded-For.
  static std::string offered_to(test_support::UpdateServerProcess& server,
                                const std::string& address,
                                const std::optional<std::string>& installed,
                                const std::optional<std::string>& proxy = std::nullopt) {
    const std::string body = check_body(installed);
    const std::string forwarded = proxy ? "X-Forwarded-For: " + address + "\r\n" : "";
    const std::string request =
        "POST //update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\n" + forwarded +
        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string received = exchange(server, proxy.value_or(address), request);
    return received == "no connection" ? received : offered(received);
  }

  // The body of a file the server sends, "" when it sends none.
  static std::string fetch(test_support::UpdateServerProcess& server, const std::string& path) {
    const std::string received =
        exchange(server, "127.0.0.1",
                 "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto body = received.find("\r\n\r\n");
    if (!received.starts_with("HTTP/1.1 200 ") || body == std::string::npos)
      return "";
    return received.substr(body + 4);
  }

  // The players, of the first count, that the server offers the release.
  std::set<int> offered_players(test_support::UpdateServerProcess& server, int release, int count,
                                const std::optional<std::string>& installed) {
    std::set<int> players;
    for (int n = 0; n < count; ++n) {
      if (offered_to(server, player(n), installed) == sha1s_[static_cast<std::size_t>(release)])
        players.insert(n);
    }
    return players;
  }

  static TempDir* pki_dir_;
  static test_support::LocalhostPki pki_;
  TempDir folder_;
  TempDir files_;
  std::vector<std::string> releases_;
  std::vector<std::string> sha1s_;
};

TempDir* RolloutTest::pki_dir_ = nullptr;
test_support::LocalhostPki RolloutTest::pki_;

// Over 400 players the share offered is within 7 points of the rollout's (three standard
// deviations of a fair draw); widening keeps everyone who was in; and the players outside are
// answered as before: the earlier release is current, and whoever has none gets that one.
TEST_F(RolloutTest, OffersAStableShareThatWideningKeeps) {
  constexpr int players = 400;
  publish(0);
  publish(1, {"--rollout", "25"});
  const auto server = start_server();

  const std::set<int> first = offered_players(*server, 1, players, sha1s_[0]);
  EXPECT_NEAR(static_cast<double>(first.size()), players * 0.25, players * 0.07);
  EXPECT_EQ(offered_players(*server, 1, players, sha1s_[0]), first) << "the same every time";
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(player(n));
    const bool in = first.contains(n);
    EXPECT_EQ(offered_to(*server, player(n), sha1s_[0]), in ? sha1s_[1] : "");
    EXPECT_EQ(offered_to(*server, player(n), std::nullopt), in ? sha1s_[1] : sha1s_[0]);
    EXPECT_EQ(offered_to(*server, player(n), sha1s_[1]), "") << "a holder is current";
  }

  rollout({"--percent", "60"});
  const std::set<int> wider = offered_players(*server, 1, players, sha1s_[0]);
  EXPECT_NEAR(static_cast<double>(wider.size()), players * 0.60, players * 0.07);
  EXPECT_TRUE(std::ranges::includes(wider, first));

  rollout({"--percent", "100"});
  EXPECT_EQ(offered_players(*server, 1, 50, sha1s_[0]).size(), 50u);
}

// A halt offers the release to nobody more while its players keep it; a fix published after
// it goes to its own share, and the players of the halted release outside that share are never
// sent back to the release before it.
TEST_F(RolloutTest, AHaltKeepsItsPlayersAndAFixNeverSendsThemBack) {
  constexpr int players = 200;
  publish(0);
  publish(1, {"--rollout", "50"});
  const auto server = start_server();
  ASSERT_FALSE(offered_players(*server, 1, players, sha1s_[0]).empty());

  rollout({"--halt"});
  EXPECT_THAT(run({"status", "--folder", folder_.path(), "--os", "linux"}).out,
              HasSubstr("  rollout   50 % of players, halted; the others get " + sha1s_[0] + "\n"));
  EXPECT_TRUE(offered_players(*server, 1, players, sha1s_[0]).empty());
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(player(n));
    EXPECT_EQ(offered_to(*server, player(n), sha1s_[1]), "");
    EXPECT_EQ(offered_to(*server, player(n), std::nullopt), sha1s_[0]);
  }

  // With no grace at all, the prune keeps what the players outside the share are sent.
  publish(2, {"--rollout", "20", "--grace", "0"});
  const std::set<int> fixed = offered_players(*server, 2, players, sha1s_[1]);
  EXPECT_NEAR(static_cast<double>(fixed.size()), players * 0.20, players * 0.09);
  for (int n = 0; n < players; ++n) {
    if (fixed.contains(n))
      continue;
    ASSERT_EQ(offered_to(*server, player(n), sha1s_[1]), "") << player(n);
    ASSERT_EQ(offered_to(*server, player(n), sha1s_[0]), "") << player(n);
  }
  const int outside = *std::ranges::find_if(std::views::iota(0, players),
                                            [&](int n) { return !fixed.contains(n); });
  EXPECT_EQ(offered_to(*server, player(outside), std::nullopt), sha1s_[0]);
  EXPECT_EQ(sha1_of(fetch(*server, "/releases/linux/" + sha1s_[0] + "/unsigned/launcher")),
            sha1s_[0]);
  // Once the fix reaches everyone, everyone gets it.
  rollout({"--percent", "100"});
  EXPECT_EQ(offered_to(*server, player(1), sha1s_[1]), sha1s_[2]);
  EXPECT_EQ(offered_to(*server, player(1), sha1s_[0]), sha1s_[2]);
}

// Every server on the folder answers a player alike, each from the state file it finds.
TEST_F(RolloutTest, TwoServersOnOneFolderAgree) {
  publish(0);
  publish(1, {"--rollout", "40"});
  const auto one = start_server();
  const auto other = start_server();
  const auto agree = [&] {
    std::set<std::string> answers;
    for (int n = 0; n < 60; ++n) {
      const std::string answer = offered_to(*one, player(n), sha1s_[0]);
      EXPECT_EQ(offered_to(*other, player(n), sha1s_[0]), answer) << player(n);
      answers.insert(answer);
    }
    // Both kinds of answer, and nothing else.
    EXPECT_EQ(answers, (std::set<std::string>{"", sha1s_[1]}));
  };
  agree();
  rollout({"--percent", "70"});
  agree();
}

// Behind a trusted proxy the player's forwarded address decides, as its own would; from a
// proxy that is not trusted, the proxy's.
TEST_F(RolloutTest, BehindATrustedProxyTheForwardedAddressDecides) {
  publish(0);
  publish(1, {"--rollout", "50"});
  const auto direct = start_server();
  const auto behind = start_server({"--trusted-proxy", "127.0.0.2"});
  std::set<std::string> answers;
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(player(n));
    const std::string own = offered_to(*direct, player(n), sha1s_[0]);
    EXPECT_EQ(offered_to(*behind, player(n), sha1s_[0], "127.0.0.2"), own);
    answers.insert(own);
  }
  EXPECT_EQ(answers, (std::set<std::string>{"", sha1s_[1]}));
  const std::string proxys_own = offered_to(*direct, "127.0.0.3", sha1s_[0]);
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(offered_to(*behind, player(n), sha1s_[0], "127.0.0.3"), proxys_own);
}

// A rollout command killed at any step leaves the old state or the new one, never another:
// it is stopped at its write, its sync and its rename in turn.
TEST_F(RolloutTest, AKilledRolloutLeavesTheOldStateOrTheNew) {
  publish(0);
  publish(1, {"--rollout", "10"});
  const std::string root = std::filesystem::canonical(folder_.path());
  const auto before = update_server::read_rollout_state(root, "linux");
  ASSERT_TRUE(before && *before);
  for (const std::string call : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(call);
    const auto killed = test_support::run_process(
        STRACE_PATH, {.args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                               "inject=" + call + ":signal=SIGKILL", UPDATE_SERVER_PATH, "rollout",
                               "--folder", root, "--os", "linux", "--percent", "90"}});
    EXPECT_NE(killed.exit_status, 0);
    const auto after = update_server::read_rollout_state(root, "linux");
    ASSERT_TRUE(after && *after) << (after ? "none" : after.error());
    EXPECT_EQ((*after)->percent, 10);
  }
  rollout({"--percent", "90"});
  const auto after = update_server::read_rollout_state(root, "linux");
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->percent, 90);
  EXPECT_EQ((*after)->release, sha1s_[1]);
  EXPECT_EQ((*after)->stable, sha1s_[0]);
}

// The rollout's gauges are the folder's state, the same on every server on the folder, and
// move only when that state does: checks from holders of the new release and from newcomers,
// on both servers, change nothing; a halt and each widening show at once on both.
TEST_F(RolloutTest, TheRolloutsGaugesAreTheFoldersOnEveryServer) {
  publish(0);
  publish(1, {"--rollout", "10"});
  const auto one = start_server();
  const auto other = start_server();
  const auto expect_state = [&](const std::string& step, const std::string& percent,
                                const std::string& halted, const std::string& in_place_role,
                                const std::string& earlier_role) {
    SCOPED_TRACE(step);
    for (auto* server : {one.get(), other.get()}) {
      const auto samples = samples_of(fetch(*server, "/metrics"));
      const std::string state = R"({os="linux",release=")" + sha1s_[1] + R"(",label=""})";
      EXPECT_EQ(value_in(samples, "update_server_rollout_state_percent" + state), percent);
      EXPECT_EQ(value_in(samples, "update_server_rollout_state_halted" + state), halted);
      EXPECT_EQ(value_in(samples, info(sha1s_[1], in_place_role)), "1");
      EXPECT_EQ(value_in(samples, info(sha1s_[0], earlier_role)), "1");
    }
  };
  const auto holders_and_newcomers = [&] {
    for (int n = 0; n < 10; ++n) {
      ASSERT_EQ(offered_to(n % 2 ? *one : *other, player(n), sha1s_[1]), "");
      ASSERT_NE(offered_to(n % 2 ? *other : *one, player(n), std::nullopt), "no connection");
    }
  };
  expect_state("published to 10 %", "10", "0", "rolling_out", "stable");
  holders_and_newcomers();
  expect_state("after holders and newcomers", "10", "0", "rolling_out", "stable");
  rollout({"--halt"});
  expect_state("halted", "10", "1", "rolling_out", "stable");
  holders_and_newcomers();
  expect_state("halted, after holders and newcomers", "10", "1", "rolling_out", "stable");
  rollout({"--percent", "50"});
  expect_state("widened to 50 %", "50", "0", "rolling_out", "stable");
  rollout({"--percent", "100"});
  // Reaching everyone, the release before is kept only as the base of its patch.
  expect_state("to everyone", "100", "0", "in_place", "kept");
}

// Thousands of players, each by its address: those kept on the stable release, those that have
// the new one and newcomers are counted apart, by checks and by players, each player once
// however often it checks; offers are counted by the release offered; and promtool takes the
// exposition as it is.
TEST_F(RolloutTest, PlayersAreCountedByTheReleaseTheyHaveOnceEach) {
  constexpr int players = 2400;
  publish(0);
  publish(1, {"--rollout", "30"});
  const auto server = start_server();
  std::map<std::string, int> have;    // by role
  std::map<std::string, int> offers;  // by release offered
  int checks_of_new = 0;
  for (int n = 0; n < players; ++n) {
    const int kind = n % 3;
    const std::optional<std::string> installed = kind == 0   ? std::optional(sha1s_[0])
                                                 : kind == 1 ? std::optional(sha1s_[1])
                                                             : std::nullopt;
    // Every fourth player checks twice: one player still.
    for (int again = 0; again < (n % 4 == 0 ? 2 : 1); ++again) {
      const std::string answer = offered_to(*server, player(n), installed);
      ASSERT_NE(answer, "?");
      if (!answer.empty())
        ++offers[answer];
      checks_of_new += kind == 1 ? 1 : 0;
    }
    ++have[kind == 0 ? "stable" : kind == 1 ? "rolling_out" : "none"];
  }
  const std::string text = fetch(*server, "/metrics");
  const auto samples = samples_of(text);
  const std::map<std::string, std::string> release_of_role = {
      {"stable", sha1s_[0]}, {"rolling_out", sha1s_[1]}, {"none", "none"}};
  for (const auto& [role, count] : have) {
    SCOPED_TRACE(role);
    const std::string release = release_of_role.at(role);
    const std::string labels = R"({os="linux",release=")" + release + R"(",label="",role=")" +
                               (role == "none" ? "none" : role) + "\"}";
    // Within three standard errors of the sketch (1.6 % each).
    EXPECT_NEAR(std::stod(value_in(samples, "update_server_players" + labels)), count,
                count * 0.049);
  }
  EXPECT_EQ(
      value_in(samples,
               R"(update_server_installed_checks_total{os="linux",file="launcher",release=")" +
                   sha1s_[1] + R"(",label="",role="rolling_out"})"),
      std::to_string(checks_of_new));
  for (const auto& [release, count] : offers) {
    SCOPED_TRACE(release);
    const std::string role = release == sha1s_[1] ? "rolling_out" : "stable";
    EXPECT_EQ(value_in(samples, R"(update_server_offers_total{os="linux",release=")" + release +
                                    R"(",label="",role=")" + role + "\"}"),
              std::to_string(count));
  }
  EXPECT_EQ(offers.size(), 2u) << "the new release to its share, the stable one to newcomers";
  const std::string file = files_ / "metrics.txt";
  test_support::write_file(file, text);
  const auto verdict =
      test_support::run_process("/bin/sh", {.args = {"-c", "promtool check metrics < " + file}});
  EXPECT_EQ(verdict.exit_status, 0) << verdict.out << verdict.err;
}

// Twenty releases published to one running server: the release in place always has its own
// series, those it replaced keep theirs only while the folder keeps them, and no publish is
// counted as a server error.
TEST_F(RolloutTest, EveryPublishedReleaseHasItsOwnSeriesWhileTheFolderHoldsIt) {
  std::string release = releases_[0];
  std::vector<std::string> sha1s;
  publish(0);
  sha1s.push_back(sha1s_[0]);
  const auto server = start_server();
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    release.replace(static_cast<std::size_t>(i) * 500, 50,
                    test_support::random_bytes(50, 200 + static_cast<unsigned>(i)));
    publish_bytes(release, {"--grace", "0"});
    sha1s.push_back(sha1_of(release));
    ASSERT_EQ(offered_to(*server, player(i), sha1s[sha1s.size() - 2]), sha1s.back());
    const auto samples = samples_of(fetch(*server, "/metrics"));
    EXPECT_EQ(value_in(samples, info(sha1s.back(), "in_place")), "1");
    EXPECT_EQ(value_in(samples, R"(update_server_offers_total{os="linux",release=")" +
                                    sha1s.back() + R"(",label="",role="in_place"})"),
              "1");
    EXPECT_EQ(
        value_in(samples,
                 R"(update_server_installed_checks_total{os="linux",file="launcher",release=")" +
                     sha1s[sha1s.size() - 2] + R"(",label="",role="kept"})"),
        i == 1 ? "1" : "1");
    std::set<std::string> named;
    for (const auto& [series, value] : samples) {
      if (series.starts_with("update_server_installed_checks_total{os=\"linux\",file=\"launcher\""))
        named.insert(series);
    }
    // The release in place and the five kept before it, at most.
    EXPECT_LE(named.size(), 6u);
    EXPECT_EQ(value_in(samples, R"(update_server_refusals_total{cause="server_error"})"), "0");
  }
}

// The vendor's label of a release shows beside its SHA-1: at the server's start, on the log line
// of each check that offers it, and in the rollout's metrics. Nothing of it reaches a player.
TEST_F(RolloutTest, ALabelNamesTheReleaseInTheLogAndTheMetrics) {
  publish(0, {"--label", "1.4.1"});
  publish(1, {"--rollout", "50", "--label", "1.4.2"});
  const auto server = start_server();
  std::set<std::string> offered;
  for (int n = 0; n < 40; ++n)
    offered.insert(offered_to(*server, player(n), std::nullopt));
  ASSERT_EQ(offered, (std::set<std::string>{sha1s_[0], sha1s_[1]}));
  const auto lines = server->request_lines(40);
  int labelled[2] = {0, 0};
  for (const std::string& line : lines) {
    for (int release = 0; release < 2; ++release) {
      if (line.find(sha1s_[static_cast<std::size_t>(release)] + "/unsigned/launcher") ==
          std::string::npos)
        continue;
      EXPECT_THAT(line, HasSubstr(std::string(" label=1.4.") + (release == 0 ? "1" : "2") +
                                  " launcher=none bootstrap="));
      ++labelled[release];
    }
    EXPECT_THAT(line, Not(HasSubstr("\\\"label\\\"")));
  }
  EXPECT_EQ(labelled[0] + labelled[1], 40);
  EXPECT_THAT(server->server_lines(),
              testing::Contains("update-server: linux: the launcher in place is 1.4.2 (" +
                                sha1s_[1] + ")"));
  const std::string text = fetch(*server, "/metrics");
  const std::string file = files_ / "metrics.txt";
  test_support::write_file(file, text);
  const auto verdict =
      test_support::run_process("/bin/sh", {.args = {"-c", "promtool check metrics < " + file}});
  EXPECT_EQ(verdict.exit_status, 0) << verdict.out << verdict.err;
  EXPECT_THAT(text, HasSubstr("update_server_rollout_state_percent{os=\"linux\",release=\"" +
                              sha1s_[1] + "\",label=\"1.4.2\"} 50\n"));
  EXPECT_THAT(text,
              HasSubstr("update_server_release_info{os=\"linux\",file=\"launcher\",release=\"" +
                        sha1s_[0] + "\",label=\"1.4.1\",role=\"stable\"} 1\n"));
}

TEST_F(RolloutTest, RefusesWhatItCannotDo) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  publish(0);
  const std::vector<Row> rows = {
      {{"--percent", "101"}, 2, "--percent needs a whole number from 0 to 100"},
      {{"--percent", "-1"}, 2, "--percent needs a whole number from 0 to 100"},
      {{"--percent", "10", "--halt"}, 2, "give one of --percent N and --halt"},
      {{}, 2, "give one of --percent N and --halt"},
      {{"--halt=yes"}, 2, "--halt takes no value"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"rollout", "--folder", folder_.path(), "--os", "linux"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto result = run(args);
    EXPECT_EQ(result.exit_status, row.status) << result.err;
    EXPECT_THAT(result.err, HasSubstr(row.says));
  }
  // A launcher put in place by hand has no rollout to change.
  test_support::write_file(folder_.path() + "/linux/launcher", "by hand", 0755);
  const auto by_hand = run({"rollout", "--folder", folder_.path(), "--os", "linux", "--halt"});
  EXPECT_EQ(by_hand.exit_status, 1);
  EXPECT_THAT(by_hand.err, HasSubstr("was not published with update-server publish"));
}

}  // namespace
