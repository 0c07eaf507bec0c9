// What a vendor sees of a running update server: GET /metrics in Prometheus's text format,
// checked by Prometheus's own promtool and against the requests made; GET /health; and the
// installed versions in each check's log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/metrics/player_sketch.h"
#include "server/metrics/recent_offers.h"
#include "server/metrics/server_metrics.h"
#include "server/rollout/rollout_bucket.h"
#include "support/loopback.h"
#include "support/metric_samples.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::UpdateServerProcess;

const std::string unknown_hash = "0123456789abcdef0123456789abcdef01234567";

using test_support::sha1_of;

std::string check(const std::string& launcher_hash, const std::string& bootstrap_hash,
                  const std::string& os = "linux", std::size_t launcher_len = 1) {
  const std::string launcher =
      launcher_hash.empty() ? "null"
                            : R"({"path":"/home/p/.velmorance/launcher","hash":")" + launcher_hash +
                                  R"(","len":)" + std::to_string(launcher_len) + "}";
  return R"({"bootstrap":{"path":"/home/p/bootstrap","hash":")" + bootstrap_hash +
         R"(","len":7},"launcher":)" + launcher + R"(,"os":")" + os +
         R"(","is_64_bit":true,"from_launcher":false})";
}

/// The status of a GET with these header lines, read to the connection's end: httplib's client
/// would wait for the body of a 304 that gives the file's length.
int raw_get_status(int port, const std::string& target, const std::string& fields) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = test_support::loopback_address(static_cast<std::uint16_t>(port));
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return 0;
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "Connection: close\r\n\r\n";
  (void)::send(socket, request.data(), request.size(), 0);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  ::close(socket);
  return received.starts_with("HTTP/1.1 ") ? std::stoi(received.substr(9, 3)) : 0;
}

/// The series of the checks by an installed version.
std::string installed(const std::string& os, const std::string& file, const std::string& release,
                      const std::string& role) {
  return R"(update_server_installed_checks_total{os=")" + os + R"(",file=")" + file +
         R"(",release=")" + release + R"(",label="",role=")" + role + "\"}";
}

/// A series by release, of a launcher unless another file is named.
std::string by_release(const std::string& name, const std::string& os, const std::string& release,
                       const std::string& role, const std::string& file = "") {
  const std::string file_label = file.empty() ? "" : R"(,file=")" + file + "\"";
  return name + R"({os=")" + os + "\"" + file_label + R"(,release=")" + release +
         R"(",label="",role=")" + role + "\"}";
}

using test_support::samples_of;

class UpdateServerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = test_support::make_localhost_pki(pki_dir_.path());
    fs::create_directories(folder());
    first_ = test_support::random_bytes(200000, 1);
    second_ = first_;
    second_.replace(1000, 100, test_support::random_bytes(100, 2));
    publish(first_);
    publish(second_);
    bootstrap_ = test_support::random_bytes(1000, 3);
    test_support::write_file(folder() + "/linux/bootstrap", bootstrap_, 0755);
    // A signature beside the release; the publish command puts one there with a key.
    test_support::write_file(folder() + "/linux/" + sha1_of(second_) + "/unsigned/launcher.minisig",
                             "a signature\n");
  }

  std::string folder() const { return root_ / "release"; }

  void publish(const std::string& bytes) {
    const std::string file = root_ / "release-file";
    test_support::write_file(file, bytes);
    const auto published = test_support::run_process(
        UPDATE_SERVER_PATH,
        {.args = {"publish", "--folder", folder(), "--os", "linux", "--file", file}});
    ASSERT_EQ(published.exit_status, 0) << published.err;
  }

  void start(std::vector<std::string> extra_args = {}) {
    server_ = std::make_unique<UpdateServerProcess>(
        UpdateServerProcess::Options{.folder = folder(),
                                     .cert_file = pki_.cert_file,
                                     .key_file = pki_.key_file,
                                     .extra_args = std::move(extra_args)});
  }

  /// promtool's verdict on an exposition: its exit status and what it printed.
  static test_support::ProcessResult promtool_check(const std::string& text,
                                                    const std::string& dir) {
    const std::string file = dir + "/metrics.txt";
    test_support::write_file(file, text);
    return test_support::run_process("/bin/sh",
                                     {.args = {"-c", "promtool check metrics < " + file}});
  }

  TempDir pki_dir_;
  test_support::LocalhostPki pki_;
  TempDir root_;
  std::string first_;
  std::string second_;
  std::string bootstrap_;
  std::unique_ptr<UpdateServerProcess> server_;
};

TEST_F(UpdateServerMetricsTest, CountsWhatWasAskedAndAnsweredInPrometheusFormat) {
  start();
  httplib::Client client("127.0.0.1", server_->http_port());
  const std::string current = sha1_of(second_);
  const std::string previous = sha1_of(first_);
  const std::string kept_bootstrap = sha1_of(bootstrap_);
  const auto post = [&](const std::string& body) {
    const auto answer = client.Post("/update-check.php", body, "application/json");
    EXPECT_TRUE(answer);
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(post(check(current, kept_bootstrap)), 200);                         // current
  EXPECT_EQ(post(check(previous, unknown_hash, "linux", first_.size())), 200);  // patch offered
  EXPECT_EQ(post(check(unknown_hash, unknown_hash)), 200);                      // full release
  EXPECT_EQ(post(check("", kept_bootstrap)), 200);                              // full release
  EXPECT_EQ(post(check("", unknown_hash, "macos")), 200);                       // no release
  EXPECT_EQ(post(check("", unknown_hash, "plan9")), 200);  // no release, other os
  EXPECT_EQ(post("{"), 400);                               // refused

  const std::string release_path = "/releases/linux/" + current + "/unsigned/launcher";
  const std::string patch_path = "/releases/linux/patches/" + previous + "-" + current + ".zst";
  const auto patch_size =
      fs::file_size(folder() + "/linux/patches/" + previous + "-" + current + ".zst");
  const auto get = [&](const std::string& path, httplib::Headers headers = {}) {
    const auto answer = client.Get(path, headers);
    EXPECT_TRUE(answer);
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(get(release_path), 200);
  EXPECT_EQ(get(release_path, {{"Range", "bytes=0-99"}}), 206);
  EXPECT_EQ(get(patch_path), 200);
  EXPECT_EQ(get(release_path + ".minisig"), 200);
  EXPECT_EQ(
      raw_get_status(server_->http_port(), release_path, "If-None-Match: \"" + current + "\"\r\n"),
      304);
  EXPECT_EQ(raw_get_status(server_->http_port(), patch_path, "If-None-Match: *\r\n"), 304);
  EXPECT_EQ(get(release_path, {{"Range", "bytes=999999-"}}), 416);
  EXPECT_EQ(get(release_path, {{"If-Match", "\"" + unknown_hash + "\""}}), 412);
  EXPECT_EQ(get("/releases/linux/nothing"), 404);
  EXPECT_EQ(get("/releases/linux/../x"), 400);
  EXPECT_EQ(get("/elsewhere"), 404);
  const auto head = client.Head(release_path);
  ASSERT_TRUE(head);
  EXPECT_EQ(client.Put("/update-check.php", "", "text/plain")->status, 405);

  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics->get_header_value("Cache-Control"), "no-store");
  const auto verdict = promtool_check(metrics->body, root_.path());
  EXPECT_EQ(verdict.exit_status, 0) << verdict.out << verdict.err;
  EXPECT_EQ(verdict.out + verdict.err, "");

  const auto samples = samples_of(metrics->body);
  const auto value = [&samples](const std::string& series) {
    const auto found = samples.find(series);
    return found == samples.end() ? "absent" : found->second;
  };
  // One player, 127.0.0.1, of each launcher posted.
  for (const auto& [release, role] : std::vector<std::pair<std::string, std::string>>{
           {current, "in_place"}, {previous, "kept"}, {"other", "other"}, {"none", "none"}}) {
    SCOPED_TRACE(release);
    EXPECT_NEAR(std::stod(value(by_release("update_server_players", "linux", release, role))), 1,
                0.01);
  }
  const std::string release_bytes = std::to_string(second_.size() + 100);
  const struct {
    std::string series;
    std::string value;
  } expected[] = {
      {R"(update_server_checks_total{os="linux",outcome="current"})", "1"},
      {R"(update_server_checks_total{os="linux",outcome="patch_offered"})", "1"},
      {R"(update_server_checks_total{os="linux",outcome="full_release"})", "2"},
      {R"(update_server_checks_total{os="linux",outcome="no_release"})", "0"},
      {R"(update_server_checks_total{os="macos",outcome="no_release"})", "1"},
      {R"(update_server_checks_total{os="other",outcome="no_release"})", "1"},
      {R"(update_server_checks_total{os="none",outcome="refused"})", "1"},
      {R"(update_server_check_duration_seconds_count)", "7"},
      {R"(update_server_check_duration_seconds_bucket{le="+Inf"})", "7"},
      // By the launcher and bootstrap posted: the release in place, the one kept as the base of
      // a patch, another, none.
      {installed("linux", "launcher", current, "in_place"), "1"},
      {installed("linux", "launcher", previous, "kept"), "1"},
      {installed("linux", "launcher", "other", "other"), "1"},
      {installed("linux", "launcher", "none", "none"), "1"},
      {installed("linux", "bootstrap", kept_bootstrap, "in_place"), "2"},
      {installed("linux", "bootstrap", "other", "other"), "2"},
      {installed("macos", "bootstrap", "other", "other"), "1"},
      {installed("other", "bootstrap", "other", "other"), "1"},
      // Three offers of the release in place, one as a patch, all to the one address here: the
      // two after the first are offers made again.
      {by_release("update_server_offers_total", "linux", current, "in_place"), "3"},
      {by_release("update_server_offered_again_total", "linux", current, "in_place"), "2"},
      {by_release("update_server_offers_total", "linux", previous, "kept"), "0"},
      {by_release("update_server_release_info", "linux", current, "in_place", "launcher"), "1"},
      {by_release("update_server_release_info", "linux", previous, "kept", "launcher"), "1"},
      {by_release("update_server_release_info", "linux", kept_bootstrap, "in_place", "bootstrap"),
       "1"},
      {R"(update_server_rollout_state_percent{os="linux",release=")" + current + R"(",label=""})",
       "100"},
      {R"(update_server_rollout_state_halted{os="linux",release=")" + current + R"(",label=""})",
       "0"},
      // Two whole files, a range and a HEAD of the release; the patch; the signature.
      {R"(update_server_files_total{kind="release"})", "3"},
      {R"(update_server_file_bytes_total{kind="release"})", release_bytes},
      {R"(update_server_files_total{kind="patch"})", "1"},
      {R"(update_server_file_bytes_total{kind="patch"})", std::to_string(patch_size)},
      {R"(update_server_files_total{kind="signature"})", "1"},
      {R"(update_server_file_bytes_total{kind="signature"})", "12"},
      {R"(update_server_not_modified_total{kind="release"})", "1"},
      {R"(update_server_not_modified_total{kind="patch"})", "1"},
      {R"(update_server_refusals_total{cause="invalid_check"})", "1"},
      {R"(update_server_refusals_total{cause="range_not_satisfiable"})", "1"},
      {R"(update_server_refusals_total{cause="precondition_failed"})", "1"},
      {R"(update_server_refusals_total{cause="not_found"})", "2"},
      {R"(update_server_refusals_total{cause="invalid_path"})", "1"},
      {R"(update_server_refusals_total{cause="method_not_allowed"})", "1"},
      {R"(update_server_refusals_total{cause="server_error"})", "0"},
      // Six checks, the files, the HEAD; two revalidations; the refusals.
      {R"(update_server_answers_total{code="2xx"})", "11"},
      {R"(update_server_answers_total{code="3xx"})", "2"},
      {R"(update_server_answers_total{code="4xx"})", "7"},
      {R"(update_server_answers_total{code="5xx"})", "0"},
  };
  for (const auto& row : expected) {
    SCOPED_TRACE(row.series);
    EXPECT_EQ(value(row.series), row.value);
  }

  // Each check's line names the launcher and the bootstrap it posted.
  const auto lines = server_->request_lines(20);
  const auto named = std::ranges::count_if(lines, [&](const std::string& line) {
    return line.ends_with(" launcher=" + previous + " bootstrap=" + unknown_hash);
  });
  EXPECT_EQ(named, 1);
  EXPECT_EQ(
      std::ranges::count_if(lines,
                            [&](const std::string& line) {
                              return line.ends_with(" launcher=none bootstrap=" + kept_bootstrap);
                            }),
      1);
}

// The rules beside the nginx example are of the series the server gives: every series name in
// them is one of a real server's exposition.
TEST_F(UpdateServerMetricsTest, TheRulesAreOfTheSeriesTheServerGives) {
  start();
  httplib::Client client("127.0.0.1", server_->http_port());
  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  const std::string rules =
      test_support::read_file(std::string(TESTS_SOURCE_DIR) + "/../server/update-server.rules.yml");
  const std::regex series_name(R"(\bupdate_server_[a-z0-9_]+)");
  std::set<std::string> names;
  for (std::sregex_iterator it(rules.begin(), rules.end(), series_name), end; it != end; ++it)
    names.insert(it->str());
  EXPECT_GE(names.size(), 6u);
  for (const std::string& name : names)
    EXPECT_THAT(metrics->body, ::testing::HasSubstr("# TYPE " + name + " ")) << name;
}

TEST_F(UpdateServerMetricsTest, MetricsCanHaveAListenerOfTheirOwn) {
  start({"--metrics-listen", "127.0.0.1:0"});
  const auto lines = server_->server_lines();
  std::smatch port;
  std::string metrics_port;
  for (const auto& line : lines) {
    static const std::regex metrics_line(
        R"(^update-server: metrics on http://127\.0\.0\.1:(\d+)/metrics$)");
    if (std::regex_match(line, port, metrics_line))
      metrics_port = port[1];
  }
  ASSERT_FALSE(metrics_port.empty()) << testing::PrintToString(lines);
  httplib::Client front("127.0.0.1", server_->http_port());
  httplib::Client back("127.0.0.1", std::stoi(metrics_port));
  EXPECT_EQ(front.Get("/metrics")->status, 404);
  const auto metrics = back.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("# TYPE update_server_checks_total counter\n"));
  // A load balancer's active check, on the players' ports.
  const auto health = front.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Cache-Control"), "no-store");
}

TEST_F(UpdateServerMetricsTest, TheReleaseFolderGoneMakesTheServerUnhealthy) {
  start();
  fs::rename(folder(), root_ / "moved");
  httplib::Client client("127.0.0.1", server_->http_port());
  const auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "release folder: No such file or directory\n");
}

// A release published while the server runs is read aside at its first check, which waits for
// it and is answered once: each check counts once, logs one line, and no refusal is counted
// for the wait. However many releases one server has seen, the one in place has series of its
// own, under its SHA-1.
TEST_F(UpdateServerMetricsTest, APublishCountsEachCheckOnceAndNothingElse) {
  start();
  httplib::Client client("127.0.0.1", server_->http_port());
  constexpr int publishes = 20;
  for (int i = 0; i < publishes; ++i) {
    SCOPED_TRACE(i);
    std::string next = second_;
    next.replace(5000, 100, test_support::random_bytes(100, 10 + i));
    publish(next);
    const auto answer =
        client.Post("/update-check.php", check(unknown_hash, unknown_hash), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(answer->body, ::testing::HasSubstr("/releases/linux/" + sha1_of(next) + "/"));
    const auto now = client.Get("/metrics");
    ASSERT_TRUE(now);
    const auto samples = samples_of(now->body);
    const auto sample = [&samples](const std::string& series) {
      const auto found = samples.find(series);
      return found == samples.end() ? "none" : found->second;
    };
    EXPECT_EQ(sample(by_release("update_server_release_info", "linux", sha1_of(next), "in_place",
                                "launcher")),
              "1");
    EXPECT_EQ(sample(by_release("update_server_offers_total", "linux", sha1_of(next), "in_place")),
              "1");
  }
  const auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  const auto samples = samples_of(metrics->body);
  for (const auto& [series, value] : samples) {
    if (series.starts_with("update_server_refusals_total")) {
      EXPECT_EQ(value, "0") << series;
    }
  }
  EXPECT_EQ(samples.at(R"(update_server_checks_total{os="linux",outcome="full_release"})"),
            std::to_string(publishes));
  EXPECT_EQ(samples.at("update_server_check_duration_seconds_count"), std::to_string(publishes));
  // A check and a scrape for each publish, and the last scrape.
  const auto lines = server_->request_lines(2 * publishes + 1);
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.find(R"( POST "/update-check.php" )") !=
                                           std::string::npos;
                                  }),
            publishes);
}

// The series of the releases are those the folder holds now, never those a server has seen:
// of twenty releases counted one after another, each has its series only while the folder
// holds it, and what was counted of it goes with it.
TEST(ServerMetricsTest, ReleaseSeriesAreBoundedByWhatTheFolderHolds) {
  update_server::ServerMetrics metrics;
  std::vector<std::string> releases;
  for (int i = 0; i < 20; ++i)
    releases.push_back(sha1_of(std::to_string(i)));
  for (std::size_t i = 0; i < releases.size(); ++i) {
    SCOPED_TRACE(i);
    update_server::RequestTally tally;
    tally.check = {"linux", update_server::CheckOutcome::FullRelease, {}};
    tally.installed = {update_server::CountedVersion::release(releases[i]),
                       {update_server::CountedVersion::Kind::Other, {}},
                       i};
    tally.offered = update_server::Sha1Digits(releases[i]);
    metrics.count(tally);
    // The folder holds this release and the two before it.
    update_server::PlatformState linux{"linux", {}, std::nullopt};
    for (std::size_t held = i + 1; held-- > 0 && held + 3 > i;)
      linux.launchers.push_back(
          {releases[held], "",
           held == i ? update_server::ReleaseRole::InPlace : update_server::ReleaseRole::Kept});
    const auto samples = samples_of(metrics.text({linux}));
    std::set<std::string> named;
    for (const auto& [series, value] : samples) {
      if (series.starts_with("update_server_installed_checks_total{os=\"linux\",file=\"launcher\""))
        named.insert(series.substr(series.find("release=") + 9, 40));
    }
    EXPECT_EQ(named.size(), std::min<std::size_t>(i + 1, 3));
    EXPECT_EQ(samples.at(installed("linux", "launcher", releases[i], "in_place")), "1");
    EXPECT_EQ(
        samples.at(by_release("update_server_offers_total", "linux", releases[i], "in_place")),
        "1");
    if (i >= 3) {
      // Held again later, a release starts from nothing.
      update_server::PlatformState again{
          "linux", {{releases[0], "", update_server::ReleaseRole::Kept}}, std::nullopt};
      EXPECT_EQ(
          samples_of(metrics.text({again})).at(installed("linux", "launcher", releases[0], "kept")),
          "0");
    }
  }
}

// A few thousand players, of IPv4 and IPv6 addresses, each seen three times and from a new
// address of its /64 each time: the sketch counts each once, within three standard errors
// (4.9 %) of their number.
TEST(PlayerSketchTest, CountsEachPlayerOnceWithinItsBound) {
  const auto now = update_server::PlayerSketch::Clock::time_point(std::chrono::hours(1000));
  for (const int players : {1000, 3000, 6000}) {
    SCOPED_TRACE(players);
    update_server::PlayerSketch sketch;
    for (int visit = 0; visit < 3; ++visit) {
      for (int n = 0; n < players; ++n) {
        const std::string address =
            n % 2 ? "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                        std::to_string(n % 256)
                  : "2001:db8:" + std::to_string(n % 9000) + ":" + std::to_string(n / 9000) +
                        "::" + std::to_string(visit + 1);
        sketch.add(update_server::player_hash(address), now);
      }
    }
    EXPECT_NEAR(sketch.estimate(now), players, players * 0.049);
  }
  // One /64 is one player, as an IPv4 address is in IPv6 or not; another /64 is another.
  EXPECT_EQ(update_server::player_hash("2001:db8:1:2::1"),
            update_server::player_hash("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(update_server::player_hash("2001:db8:1:2::1"),
            update_server::player_hash("2001:db8:1:3::1"));
  EXPECT_EQ(update_server::player_hash("::ffff:192.0.2.7"),
            update_server::player_hash("192.0.2.7"));
}

// The players counted are those of the last hour: of its ten-minute periods, the current one
// and the five before it.
TEST(PlayerSketchTest, CountsThePlayersOfTheLastHour) {
  using namespace std::chrono_literals;
  update_server::PlayerSketch sketch;
  const auto start = update_server::PlayerSketch::Clock::time_point(100000min);
  for (int n = 0; n < 1000; ++n)
    sketch.add(update_server::player_hash("10.0." + std::to_string(n / 250) + "." +
                                          std::to_string(n % 250)),
               start);
  for (int n = 0; n < 500; ++n)
    sketch.add(update_server::player_hash("10.1." + std::to_string(n / 250) + "." +
                                          std::to_string(n % 250)),
               start + 30min);
  EXPECT_NEAR(sketch.estimate(start + 30min), 1500, 1500 * 0.049);
  EXPECT_NEAR(sketch.estimate(start + 59min), 1500, 1500 * 0.049);
  EXPECT_NEAR(sketch.estimate(start + 60min), 500, 500 * 0.049);
  EXPECT_NEAR(sketch.estimate(start + 90min), 0, 0.5);
  // A period's registers are made afresh when it comes round again.
  sketch.add(update_server::player_hash("10.2.0.1"), start + 80min);
  EXPECT_NEAR(sketch.estimate(start + 80min), 501, 501 * 0.049);
}

// An offer is an offer made again when the same player was offered the same release within
// the hour before; another player, another release, or an hour gone by, and it is not.
TEST(RecentOffersTest, TellsAnOfferMadeAgainWithinTheHour) {
  using namespace std::chrono_literals;
  update_server::RecentOffers offers;
  const auto start = update_server::RecentOffers::Clock::time_point(100000min);
  const std::string release = sha1_of("release");
  const std::string other = sha1_of("other");
  const std::uint64_t player = update_server::player_hash("192.0.2.1");
  const std::uint64_t neighbour = update_server::player_hash("192.0.2.2");
  EXPECT_FALSE(offers.offered_again(player, release, start));
  EXPECT_TRUE(offers.offered_again(player, release, start + 10min));
  EXPECT_FALSE(offers.offered_again(player, other, start + 11min));
  EXPECT_FALSE(offers.offered_again(neighbour, release, start + 12min));
  EXPECT_TRUE(offers.offered_again(player, release, start + 69min));
  EXPECT_FALSE(offers.offered_again(player, release, start + 130min));
  // Thousands of other offers meanwhile leave it remembered.
  for (int n = 0; n < 20000; ++n)
    offers.offered_again(update_server::player_hash("10.9." + std::to_string(n / 250) + "." +
                                                    std::to_string(n % 250)),
                         release, start + 131min);
  EXPECT_TRUE(offers.offered_again(player, release, start + 132min));
}

}  // namespace
