#include "server/routes/site_responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "server/catalog/release_catalog.h"
#include "server/folder/release_folder.h"
#include "server/metrics/server_metrics.h"
#include "server/net/send_queue.h"
#include "server/rollout/rollout_file.h"
#include "server/routes/check_route.h"
#include "support/metric_samples.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace {

using namespace update_server;
using test_support::TempDir;

const std::string check_body =
    R"({"bootstrap":{"path":"/b","hash":"0123456789abcdef0123456789abcdef01234567","len":1},)"
    R"("launcher":null,"os":"linux","is_64_bit":true,"from_launcher":false})";

using test_support::samples_of;

// A release folder whose files are read aside from the start, as the server reads them once
// it serves, and one serving thread's responder for it.
class SiteResponderTest : public ::testing::Test {
 protected:
  SiteResponderTest()
      : releases_(open(folder_.path())),
        catalog_(releases_),
        rollouts_(releases_.root()),
        site_{&catalog_, &rollouts_, "http", std::nullopt, {}, &metrics_, true, nullptr} {
    std::filesystem::create_directories(folder_ / "linux");
    place("launcher", 1);
    catalog_.read_new_versions_aside();
    responder_ = make_site_responder(site_, SiteAnswers::Players, limits_, log_);
  }

  static ReleaseFolder open(const std::string& path) {
    auto folder = ReleaseFolder::open(path);
    EXPECT_TRUE(folder) << folder.error();
    return std::move(*folder);
  }

  /// A new version of linux/<name>, renamed into place whole.
  void place(const std::string& name, unsigned seed) {
    test_support::write_file(folder_ / "linux/.new", test_support::random_bytes(4 << 20, seed));
    std::filesystem::rename(folder_ / "linux/.new", folder_ / ("linux/" + name));
  }

  /// Asks until the request is answered (for at most a minute): how often it was asked to ask
  /// again, and whether an answer was given.
  std::pair<int, bool> answer(const std::string& request) {
    const Peer peer{"127.0.0.1", 40000, "127.0.0.1", 8080};
    const ReceivedRequest received{request, peer, -1, false, false};
    int asked_again = 0;
    for (int tries = 0; tries < 6000; ++tries) {
      SendQueue queue;
      if (responder_->answer(received, queue) != AfterAnswer::AskAgain)
        return {asked_again, !queue.empty()};
      ++asked_again;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {asked_again, false};
  }

  TempDir folder_;
  ReleaseFolder releases_;
  ReleaseCatalog catalog_;
  RolloutStates rollouts_;
  ServerMetrics metrics_;
  Site site_;
  ConnectionLimits limits_;
  LogLines log_;
  std::unique_ptr<Responder> responder_;
};

// A check or a file download that meets a release still being read is dropped and asked again:
// nothing of it is counted or logged until the read is done and the answer given, once.
TEST_F(SiteResponderTest, AnAnswerThatWaitsForAReadIsCountedAndLoggedOnce) {
  const std::string length = "Content-Length: " + std::to_string(check_body.size()) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string new_file;  // placed before the request, so that it meets a read
  } cases[] = {
      {"a check in the plain form",
       "POST /update-check.php HTTP/1.1\r\nHost: x\r\n" + length + "\r\n" + check_body, ""},
      {"a check through the routes",
       "POST /update-check.php HTTP/1.1\r\nHost: x\r\nAccept-Language: ru\r\n" + length + "\r\n" +
           check_body,
       "launcher"},
      {"a file", "GET /releases/linux/other HTTP/1.1\r\nHost: x\r\n\r\n", "other"},
  };
  unsigned seed = 2;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    if (!row.new_file.empty())
      place(row.new_file, seed++);
    const std::size_t logged = log_.pending().size();
    const auto [asked_again, answered] = answer(row.request);
    EXPECT_GE(asked_again, 1) << "the first look meets the read";
    EXPECT_TRUE(answered);
    const std::string lines = log_.pending().substr(logged);
    EXPECT_EQ(std::ranges::count(lines, '\n'), 1) << lines;
  }
  const auto samples = samples_of(metrics_.text({}));
  EXPECT_EQ(samples.at(R"(update_server_checks_total{os="linux",outcome="full_release"})"), "2");
  EXPECT_EQ(samples.at("update_server_check_duration_seconds_count"), "2");
  EXPECT_EQ(samples.at(R"(update_server_files_total{kind="release"})"), "1");
  for (const auto& [series, value] : samples) {
    if (series.starts_with("update_server_refusals_total")) {
      EXPECT_EQ(value, "0") << series;
    }
  }
}

// A serving thread's room keeps the last answer's JSON and its quoted note from check to
// check: in a run of checks with other answers, each must be answered and noted as a room of
// its own would answer it.
TEST_F(SiteResponderTest, ARoomKeptFromCheckToCheckAnswersEachAsAFreshOne) {
  const std::string quoted_host = "\"q\"uoted";
  const struct {
    std::string_view host;
    std::string_view body;
  } checks[] = {
      {"a.example", check_body}, {"a.example", check_body}, {"b.example", check_body},
      {"a.example", "{"},        {"a.example", check_body}, {quoted_host, check_body},
      {"b.example", check_body}, {"b.example", "{"},        {"b.example", check_body},
  };
  // The release is read aside: a check that meets the read is asked again.
  const auto answered = [this](CheckRoom& room, std::string_view body, const CheckOrigin& origin) {
    for (int tries = 0; tries < 6000; ++tries) {
      if (answer_check_body(site_, room, nullptr, body, origin) == CheckAnswered::Yes)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  CheckRoom kept;
  for (const auto& check : checks) {
    SCOPED_TRACE(std::string(check.host) + " " + std::string(check.body));
    const CheckOrigin origin{check.host, "", 8080, "192.0.2.1"};
    CheckRoom fresh;
    ASSERT_TRUE(answered(fresh, check.body, origin));
    ASSERT_TRUE(answered(kept, check.body, origin));
    EXPECT_EQ(kept.response.response.status, fresh.response.response.status);
    EXPECT_EQ(kept.response.response.body, fresh.response.response.body);
    EXPECT_EQ(kept.response.note, fresh.response.note);
  }
}

}  // namespace
