// Downloads broken off part way: a retry asks only for the rest when the first answer allows
// it, starts over when the rest cannot be had, and the installed file is whole and signed
// either way. Against loopback test servers, and Debian's nginx behind a relay that cuts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client_bootstrap/player_messages.h"
#include "shared/http/response_head.h"
#include "shared/minisign/key_list.h"
#include "shared/minisign/public_key.h"
#include "shared/update/download_bootstrap.h"
#include "shared/update/resume_range.h"
#include "support/cutting_relay.h"
#include "support/fake_zenity.h"
#include "support/minisign_key.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using shared::UpdateSettings;
using shared::minisign::KeyList;
using shared::minisign::PublicKey;
using test_support::FileServing;
using test_support::MinisignKey;
using test_support::random_bytes;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;

// The expected offsets and the Content-Range values in the tables are written out for this size
// and must change with it. Cutting every 15000 bytes, for example, takes six cut answers to reach
// 90000 and a seventh for the last 10000.
constexpr std::size_t release_size = 100000;
// A whole header line with its CR LF, since it is pasted into the raw requests that are compared
// byte for byte.
const std::string user_agent =
    "user-agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/51.0.2704.103 Safari/537.36\r\n";

// The range header of each request, in order.
std::vector<std::optional<std::string>> ranges(const TestServer& server) {
  std::vector<std::optional<std::string>> ranges;
  // Requests for signatures would be listed too, so a signed download has to sort them out first.
  // A request without the header stays in the list as nullopt, which keeps the others in their
  // places.
  for (const RecordedRequest& request : server.requests())
    ranges.push_back(request.header("range"));
  return ranges;
}

// A nullptr stands for a request without a range. It is tested before the conversion because a
// std::string cannot be made from a null pointer.
std::vector<std::optional<std::string>> from(std::initializer_list<const char*> values) {
  std::vector<std::optional<std::string>> result;
  for (const char* value : values)
    result.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  return result;
}

// Each case in a fresh launcher home, with a release of random bytes and its signature beside
// it in a folder of its own.
class ResumedDownload : public testing::Test {
 protected:
  // The release must be on disk before it is signed by its path, so signature_ is filled in the
  // body and not in the initializer list.
  ResumedDownload()
      : previous_(std::filesystem::current_path()),
        key_(keys_.path(), "update"),
        release_(random_bytes(release_size, 7)) {
    std::filesystem::current_path(home_.path());
    test_support::write_file(release_path(), release_);
    signature_ = key_.sign_release(release_path());
  }
  // The body runs before the members are destroyed, so the process has left home_ by the time its
  // TempDir goes.
  ~ResumedDownload() override { std::filesystem::current_path(previous_); }

  std::string release_path() const { return files_ / "release"; }
  std::string target() const { return home_ / "launcher"; }

  // The update server's answer names url; the fallback is never needed.
  struct Endpoints {
    // The handler keeps its own copy of url, since callers pass temporaries and requests arrive
    // after the constructor has returned.
    explicit Endpoints(const std::string& url)
        : primary(
              [url](const RecordedRequest&) {
                // The announced len is release_size whatever url names. Tests that serve the
                // changed file (100005 bytes) or the large one (1048576) still expect the download
                // to succeed.
                return Reply::answer(
                    200, "{\"url\":\"" + url + "\",\"len\":" + std::to_string(release_size) + "}");
              },
              test_support::test_pki_tls("localhost")),
          fallback([](const RecordedRequest&) { return Reply::drop(); }) {}
    TestServer primary;
    TestServer fallback;
  };

  // Downloads url over the launcher, checked against the update key when signed.
  void download(const std::string& url, bool is_signed) {
    const Endpoints endpoints(url);
    // Without update keys no .minisig is requested. The unsigned tests rely on this, as their
    // expected lists of ranges have entries for the file's requests alone.
    const UpdateSettings settings{
        .primary_endpoint = endpoints.primary.url(""),
        .fallback_endpoint = endpoints.fallback.url("/"),
        .check = {2s, 5s},
        .download = {2s, 5s},
        .tries = 5,
        .ca_file = test_support::test_pki_file("ca.pem"),
        .update_keys = is_signed
                           ? std::optional(KeyList(PublicKey::parse(key_.public_key()).value()))
                           : std::nullopt,
    };
    // GoogleTest allows one capture of stdout at a time, so it must be ended below before the next
    // download. The check in between is an EXPECT for that reason: an ASSERT would return with the
    // capture still open.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(
        shared::download_bootstrap(settings, shared::Caller::Bootstrap, std::nullopt,
                                   {"/opt/game/bootstrap", "", 0}, target(),
                                   client_bootstrap::download_texts(shared::Caller::Bootstrap))
            .has_value());
    testing::internal::GetCapturedStdout();
  }

  // Members are built in this order, whatever the initializer list says: keys_ has to exist before
  // key_, which is made in its folder.
  test_support::TempDir home_;
  test_support::TempDir files_;
  test_support::TempDir keys_;
  std::filesystem::path previous_;
  MinisignKey key_;
  std::string release_;
  std::string signature_;
};

TEST_F(ResumedDownload, EachRetryContinuesWhereTheCutLeftOff) {
  struct Case {
    const char* name;
    const char* path;  // what the update server names
    // The cut counts the bytes of one answer, not the position in the file. With 40000 the answers
    // bring bytes 0-39999, then 40000-79999, and the last 20000 stay under the cut.
    FileServing serving;
    // The validator expected with the range: the ETag when it is strong, otherwise Last-Modified,
    // since If-Range needs a strong validator.
    const char* if_range;
    std::vector<std::optional<std::string>> ranges;
    // Counted by signature requests, and not always the number of ranges: in the redirect row the
    // first try asks for /moved and then /release, so two tries make three requests.
    std::size_t tries;
  };
  const Case cases[] = {
      {"strong ETag",
       "/release",
       {.etag = "\"v1\"", .cut_after = 40000},
       "\"v1\"",
       from({nullptr, "bytes=40000-", "bytes=80000-"}),
       3},
      {"Last-Modified beside a weak ETag, after a redirect",
       "/moved",
       {.etag = "W/\"v1\"", .last_modified = "Sun, 20 Dec 2026 10:00:00 GMT", .cut_after = 60000},
       "Sun, 20 Dec 2026 10:00:00 GMT",
       from({nullptr, nullptr, "bytes=60000-"}),
       2},
      // Seven tries in all: those that keep more of the file do not count among the five.
      {"cut every 15000 bytes",
       "/release",
       {.etag = "\"v1\"", .cut_after = 15000},
       "\"v1\"",
       from({nullptr, "bytes=15000-", "bytes=30000-", "bytes=45000-", "bytes=60000-",
             "bytes=75000-", "bytes=90000-"}),
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer files([&](const RecordedRequest& request) {
      if (request.target == "/moved")
        return Reply::redirect(302, "/release");
      // This also answers /moved.minisig, which is not redirected. The signature is expected under
      // the path the update server named, even on a retry that goes straight to /release.
      if (request.target.ends_with(".minisig"))
        return Reply::answer(200, signature_);
      return test_support::file_reply(request, release_path(), c.serving);
    });
    download(files.url(c.path), true);

    EXPECT_EQ(test_support::read_file(target()), release_);
    // Each try asks for the signature first.
    std::vector<RecordedRequest> requests;
    // A signature asked for under another path would land among the file's requests and fail the
    // size check below.
    std::size_t signatures = 0;
    for (const RecordedRequest& request : files.requests()) {
      if (request.target == std::string(c.path) + ".minisig") {
        ++signatures;
      } else {
        requests.push_back(request);
      }
    }
    // Must stop the test on a mismatch, since the first and last requests are read below without
    // another check.
    ASSERT_EQ(requests.size(), c.ranges.size());
    EXPECT_EQ(signatures, c.tries);
    // The first request is the one a download without resuming sends, byte for byte; the
    // retries go to where the redirect led.
    const std::string host = "host: 127.0.0.1:" + std::to_string(files.port()) + "\r\n";
    EXPECT_EQ(requests[0].raw, "GET " + std::string(c.path) + " HTTP/1.1\r\n" + host + user_agent +
                                   "accept: */*\r\naccept-encoding: gzip\r\n\r\n");
    std::vector<std::optional<std::string>> seen;
    for (const RecordedRequest& request : requests)
      seen.push_back(request.header("range"));
    EXPECT_EQ(seen, c.ranges);
    // The last range of each row is dereferenced here, so a new row must end with a resumed
    // request and not with nullptr.
    const RecordedRequest& retry = requests.back();
    EXPECT_EQ(retry.raw, "GET /release HTTP/1.1\r\n" + host + user_agent +
                             "range: " + *c.ranges.back() + "\r\nif-range: " + c.if_range +
                             "\r\naccept: */*\r\naccept-encoding: gzip\r\n\r\n");
  }
}

TEST_F(ResumedDownload, RetryThatCannotContinueLeadsToAWholeFileFromEmpty) {
  // Five bytes longer than the release, so neither a mix of the two files nor one cut at the old
  // length can pass for it.
  const std::string changed = random_bytes(release_size + 5, 8);
  test_support::write_file(files_ / "changed", changed);
  struct Case {
    const char* name;
    FileServing retry;
    bool file_changed;
    // Two entries where the retry's own answer brings the whole file, three where a 206 that does
    // not fit is refused and a further request without a range follows.
    std::vector<std::optional<std::string>> ranges;
  };
  const Case cases[] = {
      {"server ignores ranges", {.ignore_range = true}, false, from({nullptr, "bytes=40000-"})},
      {"file changed between tries", {.etag = "\"2\""}, true, from({nullptr, "bytes=40000-"})},
      {"Content-Range of other bytes",
       {.content_range = "bytes 0-99999/100000"},
       false,
       from({nullptr, "bytes=40000-", nullptr})},
      {"Content-Range of another length",
       {.content_range = "bytes 40000-100004/100005"},
       false,
       from({nullptr, "bytes=40000-", nullptr})},
      {"Content-Range of an unknown length",
       {.content_range = "bytes 40000-99999/*"},
       false,
       from({nullptr, "bytes=40000-", nullptr})},
      {"206 without Content-Range",
       {.content_range = ""},
       false,
       from({nullptr, "bytes=40000-", nullptr})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted in the handler, which runs while download() occupies the test's thread, hence the
    // atomic.
    std::atomic<int> served = 0;
    TestServer files([&](const RecordedRequest& request) {
      if (++served == 1)
        return test_support::file_reply(request, release_path(), {.cut_after = 40000});
      // Comes before the test for a range, so that from the second request on the old release is
      // never served again.
      if (c.file_changed)
        return test_support::file_reply(request, files_ / "changed", c.retry);
      // A retry that was refused is followed by one without a range: that one gets it whole.
      if (!request.header("range"))
        return test_support::file_reply(request, release_path(), {});
      return test_support::file_reply(request, release_path(), c.retry);
    });
    download(files.url("/release"), false);
    EXPECT_EQ(test_support::read_file(target()), c.file_changed ? changed : release_);
    EXPECT_EQ(ranges(files), c.ranges);
  }

  // Four requests: the first is cut at 40000, the resumed one gets 416, the third starts from
  // empty and is cut at 80000, the fourth brings the rest. The last offset shows that the kept
  // bytes were dropped: added to them, it would be 120000.
  SCOPED_TRACE("416");
  std::atomic<int> served = 0;
  TestServer files([&](const RecordedRequest& request) {
    if (++served == 2)
      return Reply::answer(416, "", {{"content-range", "bytes */100000"}});
    // The counter was already raised by the condition above, so here it is 1, 3 or 4, and the
    // fourth answer is not cut.
    const int count = served;
    const std::optional<std::uint64_t> cut = count == 1   ? 40000
                                             : count == 3 ? 80000
                                                          : std::optional<std::uint64_t>();
    return test_support::file_reply(request, release_path(), {.cut_after = cut});
  });
  download(files.url("/release"), false);
  EXPECT_EQ(test_support::read_file(target()), release_);
  EXPECT_EQ(ranges(files), from({nullptr, "bytes=40000-", nullptr, "bytes=80000-"}));
}

// The window of a download that had to start over from empty goes on from the bytes it had:
// its total still holds, so the bar fills (never pulses) and never goes back, and it ends full.
TEST_F(ResumedDownload, AStartOverFromEmptyKeepsTheProgressWindowFilling) {
  struct Case {
    const char* name;
    FileServing retry;
  };
  const Case cases[] = {
      {"server ignores ranges", {.ignore_range = true}},
      {"Content-Range of other bytes", {.content_range = "bytes 0-99999/100000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to stand before the download starts, as it takes the place of the zenity that the
    // download runs.
    const test_support::FakeZenity zenity(test_support::FakeZenity::each_run_script);
    std::atomic<int> served = 0;
    TestServer files([&](const RecordedRequest& request) {
      if (++served == 1)
        return test_support::file_reply(request, release_path(), {.cut_after = 40000});
      if (!request.header("range"))
        return test_support::file_reply(request, release_path(), {});
      return test_support::file_reply(request, release_path(), c.retry);
    });
    download(files.url("/release"), false);
    ASSERT_EQ(test_support::read_file(target()), release_);

    const std::vector<test_support::ZenityRun> runs = zenity.ended_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args.find("--pulsate"), std::string::npos) << runs[0].args;
    std::vector<unsigned> percentages;
    std::istringstream lines(runs[0].input);
    // Zenity reads a line starting with # as the window's text and other lines as the percentage.
    // With 40000 of 100000 bytes kept the bar stands near 40, so one that restarted at 0 would
    // break the sorted order; repeated values are allowed.
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("#"))
        percentages.push_back(static_cast<unsigned>(std::stoul(line)));
    }
    // Calling back() on an empty vector is undefined, so the test must stop here if no percentage
    // was written.
    ASSERT_FALSE(percentages.empty());
    EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end())) << runs[0].input;
    EXPECT_EQ(percentages.back(), 100u) << runs[0].input;
  }
}

// Resuming needs a strong validator, Accept-Ranges: bytes and an answer without content coding.
// Each row lacks one of these, so the retry must send neither range nor if-range.
TEST_F(ResumedDownload, FirstAnswerThatCannotBeContinuedIsAskedForWholeAgain) {
  struct Case {
    const char* name;
    test_support::Headers headers;
    bool gzip = false;
  };
  const Case cases[] = {
      {"content-coded",
       {{"etag", "\"v1\""}, {"accept-ranges", "bytes"}, {"content-encoding", "gzip"}},
       true},
      {"no validator", {{"accept-ranges", "bytes"}}},
      {"only a weak ETag", {{"etag", "W/\"v1\""}, {"accept-ranges", "bytes"}}},
      {"no Accept-Ranges", {{"etag", "\"v1\""}}},
      {"Accept-Ranges: none", {{"etag", "\"v1\""}, {"accept-ranges", "none"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Random bytes do not shrink under gzip, so the coded body is also longer than the 40000 bytes
    // sent of it.
    const std::string body = c.gzip ? test_support::gzip(release_) : release_;
    test_support::Headers headers = c.headers;
    // Announces the full body, which is how the client can tell that an answer ending after 40000
    // bytes was broken off.
    headers.emplace_back("content-length", std::to_string(body.size()));
    std::atomic<int> served = 0;
    TestServer files([&](const RecordedRequest& request) {
      if (request.header("range") || request.header("if-range"))
        return Reply::answer(400, "no range was offered");
      if (++served == 1)
        return Reply().send(test_support::response_head(200, headers) + body.substr(0, 40000));
      // Sent without a content coding, so the result is right only if nothing of the first,
      // perhaps gzipped, answer is kept.
      return Reply::answer(200, release_);
    });
    download(files.url("/release"), false);
    EXPECT_EQ(test_support::read_file(target()), release_);
    EXPECT_EQ(ranges(files), from({nullptr, nullptr}));
  }
}

// Six requests are expected for five tries: the first kept 40000 bytes and so does not count, and
// the five after it add nothing.
TEST_F(ResumedDownload, TriesThatKeepNothingMoreEndTheDownloadAfterFive) {
  // The first try keeps 40000 bytes; every retry is cut before its first byte.
  std::atomic<int> served = 0;
  TestServer files([&](const RecordedRequest& request) {
    const std::uint64_t cut = ++served == 1 ? 40000 : 0;
    return test_support::file_reply(request, release_path(), {.cut_after = cut});
  });
  const Endpoints endpoints(files.url("/release"));
  // Stands in for an installed launcher, which a failed download must leave as it was.
  test_support::write_file(target(), "old launcher", 0755);
  // The failure is expected to end the process with status 255, so it is run in a helper of its
  // own and judged by exit status, standard error and the files left behind.
  const test_support::ProcessResult run = test_support::run_process(
      DOWNLOAD_FAILURE_HELPER_PATH,
      {.args = {endpoints.primary.url(""), endpoints.fallback.url("/"),
                test_support::test_pki_file("ca.pem"), target()},
       .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
       .cwd = home_.path()});
  EXPECT_EQ(run.exit_status, 255) << run.err;
  EXPECT_THAT(run.err, testing::StartsWith("log shared: Error downloading remote file `\"" +
                                           target() + "\"` after 5 tries: "));
  EXPECT_EQ(ranges(files), from({nullptr, "bytes=40000-", "bytes=40000-", "bytes=40000-",
                                 "bytes=40000-", "bytes=40000-"}));
  EXPECT_EQ(test_support::read_file(target()), "old launcher");
  // The partial file is kept between tries but must be removed once the download is given up.
  EXPECT_FALSE(std::filesystem::exists(target() + ".download"));
}

TEST_F(ResumedDownload, NginxDownloadCutTwiceCompletes) {
  // 1048576 bytes are more than two answers cut at 400000 can bring, so a third try is needed.
  const std::string large = random_bytes(1 << 20, 9);
  test_support::write_file(files_ / "large", large);
  // The signature left beside the file is what nginx serves as /large.minisig; the returned text
  // is not needed.
  key_.sign_release(files_ / "large");
  const test_support::NginxServer nginx(files_.path());
  // The first two answers of the release are cut in the middle of the file.
  std::atomic<int> releases = 0;
  // The blank after /large keeps /large.minisig from matching, and as && stops there, signature
  // requests do not use up the two cuts. The handler refers to releases, which must therefore be
  // declared before the relay.
  const test_support::CuttingRelay relay(nginx.port(), [&](const std::string& request) {
    if (request.starts_with("GET /large ") && ++releases <= 2)
      return std::optional<std::uint64_t>(400000);
    return std::optional<std::uint64_t>();
  });

  download(relay.url("/large"), true);

  EXPECT_EQ(test_support::read_file(target()), large);
  const std::vector<std::string> requests = relay.requests();
  // Three tries of two requests each, the signature at index 2n and the release at 2n + 1.
  ASSERT_EQ(requests.size(), 6u);
  for (const std::size_t try_index : {0, 1, 2}) {
    SCOPED_TRACE(try_index);
    EXPECT_THAT(requests[2 * try_index], testing::StartsWith("GET /large.minisig HTTP/1.1\r\n"));
    const std::string& release = requests[2 * try_index + 1];
    EXPECT_THAT(release, testing::StartsWith("GET /large HTTP/1.1\r\n"));
    if (try_index == 0) {
      EXPECT_THAT(release, testing::Not(testing::HasSubstr("range")));
    } else {
      EXPECT_THAT(release, testing::HasSubstr("\r\nrange: bytes="));
      // The opening quote right after the name means a strong ETag: a weak one would begin with W/
      // and a date with a letter.
      EXPECT_THAT(release, testing::HasSubstr("\r\nif-range: \""));
    }
  }
}

// The answer to a retry continues the file only with exactly the bytes after those kept: a
// range that holds none ("bytes L-(L-1)/L" once all L bytes are kept) continues nothing.
TEST(ResumeRange, RetryAnswerContinuesOnlyWithTheRestOfTheFile) {
  using shared::ResumeRange;
  using shared::http::ResponseHead;
  // Nothing is requested from this address; it is only carried in the heads and quoted in the
  // refusals.
  const std::string url = "http://127.0.0.1:1/release";
  const std::optional<ResumeRange> range = ResumeRange::offered_by(
      {200, url, {{"accept-ranges", "bytes"}, {"content-length", "100"}, {"etag", "\"v1\""}}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->length(), 100u);
  struct Case {
    std::uint64_t kept;
    ResponseHead answer;
    std::expected<ResumeRange::Answer, std::string> judged;
  };
  const auto partial = [&](const char* content_range) {
    return ResponseHead{206, url, {{"content-range", content_range}}};
  };
  // Builds the whole message, so a refusal must name the range received, the bytes kept, the full
  // length and the url.
  const auto refused = [&](const char* content_range, std::uint64_t kept) {
    return std::unexpected("Content-Range \"" + std::string(content_range) +
                           "\" does not continue the " + std::to_string(kept) +
                           " of 100 bytes kept from \"" + url + "\"");
  };
  // Last positions are inclusive: with 40 bytes kept, 40-99 is the missing 60. 40-98 stops one
  // byte short, and 41-99 would leave a hole at byte 40. With 99 kept, 99-99 is the single byte
  // left.
  const Case cases[] = {
      {40, partial("bytes 40-99/100"), ResumeRange::Answer::Continues},
      {99, partial("bytes 99-99/100"), ResumeRange::Answer::Continues},
      {40, {200, url, {}}, ResumeRange::Answer::StartsOver},
      {100, partial("bytes 100-99/100"), refused("bytes 100-99/100", 100)},
      {40, partial("bytes 40-98/100"), refused("bytes 40-98/100", 40)},
      {40, partial("bytes 41-99/100"), refused("bytes 41-99/100", 40)},
  };
  for (const Case& c : cases) {
    // The row answered with a plain 200 has no Content-Range, so its status labels it instead.
    SCOPED_TRACE(c.answer.header("content-range").value_or("200"));
    EXPECT_EQ(range->judge(c.answer, c.kept), c.judged);
  }
}

}  // namespace
