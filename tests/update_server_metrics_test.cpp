// What a vendor sees of a running update server: GET /metrics in Prometheus's text format,
// checked by Prometheus's own promtool and against the requests made; GET /health; and the
// installed versions in each check's log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "server/metrics/server_metrics.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::UpdateServerProcess;

const std::string unknown_hash = "0123456789abcdef0123456789abcdef01234567";

std::string sha1_of(const std::string& bytes) {
  shared::Sha1Digest digest;
  digest.update(std::as_bytes(std::span(bytes)));
  return std::move(digest).finish();
}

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

/// The samples of an exposition: "name{labels}" to value, without comments.
std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#'))
      continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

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
      {R"(update_server_installed_total{file="launcher",os="linux",sha1=")" + current + "\"}", "1"},
      {R"(update_server_installed_total{file="launcher",os="linux",sha1=")" + previous + "\"}",
       "1"},
      {R"(update_server_installed_total{file="launcher",os="linux",sha1="other"})", "1"},
      {R"(update_server_installed_total{file="launcher",os="linux",sha1="none"})", "1"},
      {R"(update_server_installed_total{file="bootstrap",os="linux",sha1=")" + kept_bootstrap +
           "\"}",
       "2"},
      {R"(update_server_installed_total{file="bootstrap",os="linux",sha1="other"})", "2"},
      {R"(update_server_installed_total{file="bootstrap",os="macos",sha1="other"})", "1"},
      {R"(update_server_installed_total{file="bootstrap",os="other",sha1="other"})", "1"},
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
// for the wait.
TEST_F(UpdateServerMetricsTest, APublishCountsEachCheckOnceAndNothingElse) {
  start();
  httplib::Client client("127.0.0.1", server_->http_port());
  constexpr int publishes = 5;
  for (int i = 0; i < publishes; ++i) {
    SCOPED_TRACE(i);
    std::string next = second_;
    next.replace(5000, 100, test_support::random_bytes(100, 10 + i));
    publish(next);
    const auto answer = client.Post("/update-check.php", check(unknown_hash, unknown_hash),
                                    "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_THAT(answer->body, ::testing::HasSubstr("/releases/linux/" + sha1_of(next) + "/"));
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
  const auto lines = server_->request_lines(publishes + 1);
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.find(R"( POST "/update-check.php" )") !=
                                           std::string::npos;
                                  }),
            publishes);
}

TEST(ServerMetricsTest, InstalledVersionsStayBoundedPerPlatformAndFile) {
  update_server::ServerMetrics metrics;
  for (int i = 0; i < 20; ++i) {
    const std::string version = std::string(38, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
    metrics.count_installed("linux", update_server::InstalledFile::Launcher, version);
    metrics.count_installed("linux", update_server::InstalledFile::Launcher, version);
  }
  metrics.count_installed("linux", update_server::InstalledFile::Launcher, "other");
  metrics.count_installed("macos", update_server::InstalledFile::Launcher, std::string(40, 'b'));
  const auto samples = samples_of(metrics.text());
  std::size_t named = 0;
  for (const auto& [series, value] : samples) {
    if (series.find(R"(file="launcher",os="linux",sha1="aaaa)") != std::string::npos) {
      ++named;
      EXPECT_EQ(value, "2") << series;
    }
  }
  EXPECT_EQ(named, update_server::ServerMetrics::max_versions_per_file);
  EXPECT_EQ(samples.at(R"(update_server_installed_total{file="launcher",os="linux",sha1="other"})"),
            "9");
  EXPECT_EQ(samples.at(R"(update_server_installed_total{file="launcher",os="macos",sha1=")" +
                       std::string(40, 'b') + "\"}"),
            "1");
}

}  // namespace
