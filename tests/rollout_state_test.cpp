// The rollout's decisions on their own: what a check is answered under a share or a halt, what
// a publish writes as the next state, the state file's strict text, and the share an address
// falls into.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/rollout/rollout_bucket.h"
#include "server/rollout/rollout_state.h"

namespace {

using update_server::answer_under_rollout;
using update_server::encode_rollout_state;
using update_server::next_rollout_state;
using update_server::parse_rollout_state;
using update_server::PublishedRelease;
using update_server::read_share_percent;
using update_server::rollout_bucket;
using update_server::RolloutAnswer;
using update_server::RolloutState;

// Releases in the order they were published, and one the server never published.
const std::string first(40, 'a');
const std::string second(40, 'b');
const std::string third(40, 'c');
const std::string fourth(40, 'd');
// In the answer tests this hash is neither the release, the stable one nor a held one, so a player
// who has it takes the path of a launcher the rollout knows nothing about.
const std::string unknown = "0123456789abcdef0123456789abcdef01234567";
// Signature folders: the SHA-1 of a signature file's text, or "unsigned".
const std::string first_signed = "1111111111111111111111111111111111111111";
const std::string second_signed = "2222222222222222222222222222222222222222";
const std::string third_signed = "3333333333333333333333333333333333333333";
const std::string published_signed = "5555555555555555555555555555555555555555";

// The comparison below goes through these names so that a failed check prints a word and not a
// bare enum value. The switch has no default, which lets the compiler warn when an enumerator is
// added without a name.
const char* answer_name(RolloutAnswer answer) {
  switch (answer) {
    case RolloutAnswer::Release:
      return "Release";
    case RolloutAnswer::Stable:
      return "Stable";
    case RolloutAnswer::Current:
      return "Current";
  }
  return "?";
}

// Ties the state's fields into a tuple of references, so one EXPECT_EQ compares them in this
// order. The tuple owns nothing: it may be used on a temporary inside one expression, as the
// publish test does, but must not be kept beyond the state's life. A field added to the state is
// compared only once it is added here too.
auto fields(const RolloutState& state) {
  return std::tie(state.release, state.release_signature_folder, state.stable,
                  state.stable_signature_folder, state.percent, state.halted, state.held,
                  state.labels);
}

// The players a check can come from, in the order of each row's answers below.
struct Player {
  const char* name;
  std::string installed;
};
// The position in this array is the link to the answers: answer i of a row belongs to player i, so
// adding or moving a player means changing each row of answers as well. The names fit a state with
// third as its release, first as the stable one and second held.
const std::array<Player, 6> players = {{
    {"without a launcher", ""},
    {"with the release in place", third},
    {"with the stable release", first},
    {"with a held release", second},
    {"with an unknown launcher", unknown},
    {"with the release published after it", fourth},
}};
using Answers = std::array<RolloutAnswer, players.size()>;

constexpr auto Release = RolloutAnswer::Release;
constexpr auto Stable = RolloutAnswer::Stable;
constexpr auto Current = RolloutAnswer::Current;
constexpr Answers offered = {Release, Release, Release, Release, Release, Release};
// Outside the share: the release's own players keep it, the held ones are told they are
// current, everyone else gets the stable release (or is told current when holding it).
constexpr Answers left_out = {Stable, Release, Stable, Current, Stable, Stable};

// Takes the release in place apart from the state, since the two can name different releases, and
// the bucket as a plain number, so the draw from an address plays no part here.
void expect_answers(const RolloutState& state, const std::string& in_place, int bucket,
                    const Answers& expected) {
  for (std::size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE(players[i].name);
    EXPECT_STREQ(answer_name(answer_under_rollout(state, in_place, players[i].installed, bucket)),
                 answer_name(expected[i]));
  }
}

// The share is the buckets below the percentage: at 10 %, bucket 9 is in and bucket 10 is out, at
// 0 % even bucket 0 is out, and at 100 % bucket 99 is in. A halt acts like a share of 0 whatever
// the percentage, so bucket 0 is left out at a halted 100 %.
TEST(RolloutAnswerTest, ASharePicksByBucketAndAHaltOffersToNobodyMore) {
  const struct {
    int percent;
    bool halted;
    int bucket;
    Answers answers;
  } rows[] = {
      {0, false, 0, left_out},   {0, false, 99, left_out},  {10, false, 9, offered},
      {10, false, 10, left_out}, {10, false, 99, left_out}, {50, false, 0, offered},
      {50, false, 49, offered},  {50, false, 50, left_out}, {100, false, 0, offered},
      {100, false, 99, offered}, {0, true, 0, left_out},    {10, true, 9, left_out},
      {10, true, 10, left_out},  {50, true, 0, left_out},   {100, true, 0, left_out},
      {100, true, 99, left_out},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.percent) + " %" + (row.halted ? " halted" : "") + ", bucket " +
                 std::to_string(row.bucket));
    const RolloutState state{third, "", first, first_signed, row.percent, row.halted, {second}};
    expect_answers(state, third, row.bucket, row.answers);
  }
}

// Between a publish's two renames the new state is in place and the old release still is: a
// release that had not reached everyone goes to nobody more and its players keep it; one that
// had is the new stable release and goes on being offered as before. Whoever has the new
// release already keeps it.
TEST(RolloutAnswerTest, AStateAboutTheNextReleaseDecidesForTheOneStillInPlace) {
  const struct {
    const char* name;
    RolloutState replaced;
    Answers answers;
  } rows[] = {
      {"replacing a release at 10 %",
       {third, "", first, first_signed, 10, false, {second}},
       {Stable, Current, Stable, Current, Stable, Current}},
      {"replacing a halted release",
       {third, "", first, first_signed, 100, true, {second}},
       {Stable, Current, Stable, Current, Stable, Current}},
      {"replacing a release that reached everyone",
       {third, "", first, first_signed, 100, false, {second}},
       {Release, Release, Release, Release, Release, Current}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The state comes from the publishing function itself and not from a hand-written value, so
    // this also checks that the answering side can decide from what a publish writes. For the
    // release at 10 % that gives fourth as the release, first as the stable one, and second and
    // third as held.
    const RolloutState next =
        next_rollout_state(row.replaced, {third, third_signed}, {fourth, published_signed}, 10);
    // Stops the test if the state does not name fourth: with third in it, the checks below would
    // only repeat the ordinary case.
    ASSERT_EQ(next.release, fourth);
    // These buckets lie on both sides of the new state's 10 %. The answers must be the same for
    // all four, since that share belongs to fourth and not to the release still in place.
    for (const int bucket : {0, 9, 10, 99}) {
      SCOPED_TRACE("bucket " + std::to_string(bucket));
      expect_answers(next, third, bucket, row.answers);
    }
  }
  // A state left about a release that was since replaced by hand holds the new one back from
  // nobody, the players of the release it is about included.
  expect_answers({fourth, "", "", "", 10, true, {}}, third, 50, offered);
}

std::vector<std::string> many_addresses() {
  std::vector<std::string> addresses;
  for (int i = 0; i < 2000; ++i) {
    addresses.push_back("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    // The decimal digits of i are read as a hex group. With at most four digits they fit in one,
    // and each i gives another /64, which matters because addresses within one /64 share a bucket.
    addresses.push_back("2001:db8:" + std::to_string(i) + "::1");
  }
  return addresses;
}

// Widening keeps every player who was offered the release; narrowing takes out exactly those
// beyond the new share (the players who have it by then keep it: the table above).
TEST(RolloutAnswerTest, WideningKeepsEveryoneWhoWasIn) {
  const auto addresses = many_addresses();
  // Must stay in rising order, because the loop below treats each entry as a widening of the one
  // before it.
  constexpr std::array percents = {0, 1, 10, 25, 50, 99, 100};
  // Asks as a player without a launcher, for whom the answer is Release inside the share and
  // Stable outside it. A player who already has the release would get Release either way and hide
  // the share's edge.
  const auto offered_at = [&](const std::string& address, int percent) {
    const RolloutState state{third, "", first, first_signed, percent, false, {second}};
    return answer_under_rollout(state, third, "", rollout_bucket(address, third)) == Release;
  };
  // Guards against a test that passes because nobody was taken out. Of the 4,000 addresses about
  // 1,600 should be counted, and the check at the end asks for more than 800.
  int taken_out_by_narrowing = 0;
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    for (std::size_t i = 1; i < percents.size(); ++i) {
      if (offered_at(address, percents[i - 1])) {
        EXPECT_TRUE(offered_at(address, percents[i])) << "widened to " << percents[i] << " %";
      }
    }
    EXPECT_FALSE(offered_at(address, 0));
    EXPECT_TRUE(offered_at(address, 100));
    // In at 50 % and out at 10 % means a bucket from 10 to 49, so the bucket itself must agree
    // with the answers.
    if (offered_at(address, 50) && !offered_at(address, 10)) {
      ++taken_out_by_narrowing;
      EXPECT_GE(rollout_bucket(address, third), 10);
    }
  }
  // About 40 % of the players; anything near that shows the narrowing took players out.
  EXPECT_GT(taken_out_by_narrowing, static_cast<int>(addresses.size()) / 5);
}

// The outcome turns on three hashes: the release in the previous state, the one in place and the
// one published. When the first two agree, the previous share and halt decide whether the replaced
// release becomes stable or held. When they differ, the published hash tells a repeated publish,
// which keeps the stable and held ones, from a release put in place by hand, which becomes the
// stable one.
TEST(NextRolloutStateTest, WhatAPublishWrites) {
  const struct {
    const char* name;
    std::optional<RolloutState> previous;
    // What is really in place, with its signature folder; empty fields mean that nothing was there
    // before. The folder matters when this release becomes the stable one, because the new state
    // must name it.
    PublishedRelease replaced;
    std::string published;
    // The share asked for, which is not always the one written: signing the release in place again
    // asks for 100 and the state stays at 40.
    int percent;
    // The release's signature folder is left empty in the rows and filled in by the loop below.
    RolloutState written;
  } rows[] = {
      {"the first release", std::nullopt, {}, first, 100, {first, "", "", "", 100, false, {}}},
      {"the first release to a share",
       std::nullopt,
       {},
       first,
       10,
       {first, "", "", "", 10, false, {}}},
      {"over a release put in place without a state",
       std::nullopt,
       {first, "unsigned"},
       second,
       20,
       {second, "", first, "unsigned", 20, false, {}}},
      {"over a release that reached everyone: it is the stable one, and the earlier held ones "
       "are older than it",
       RolloutState{second, "", first, first_signed, 100, false, {fourth}},
       {second, second_signed},
       third,
       10,
       {third, "", second, second_signed, 10, false, {}}},
      {"over a release at a share: it is held and the stable one stays",
       RolloutState{second, "", first, first_signed, 50, false, {fourth}},
       {second, second_signed},
       third,
       10,
       {third, "", first, first_signed, 10, false, {fourth, second}}},
      {"over a halted release",
       RolloutState{second, "", first, first_signed, 100, true, {}},
       {second, second_signed},
       third,
       30,
       {third, "", first, first_signed, 30, false, {second}}},
      {"over a release at 0 %",
       RolloutState{second, "", "", "", 0, false, {}},
       {second, second_signed},
       third,
       100,
       {third, "", "", "", 100, false, {second}}},
      {"over a release put in place by hand after a release at a share",
       RolloutState{second, "", first, first_signed, 10, true, {fourth}},
       {third, third_signed},
       fourth,
       40,
       {fourth, "", third, third_signed, 40, false, {}}},
      {"the release in place signed again keeps its state, share and halt included",
       RolloutState{second, "", first, first_signed, 40, true, {fourth}},
       {second, second_signed},
       second,
       100,
       {second, "", first, first_signed, 40, true, {fourth}}},
      {"the stable release again, to everyone: no stable one beside it, the replaced one held",
       RolloutState{second, "", first, first_signed, 10, false, {}},
       {second, second_signed},
       first,
       100,
       {first, "", "", "", 100, false, {second}}},
      {"a held release again: it is no longer held",
       RolloutState{third, "", first, first_signed, 10, false, {second}},
       {third, third_signed},
       second,
       10,
       {second, "", first, first_signed, 10, false, {third}}},
      {"a run of the same publish after one cut short once its state was written, over the "
       "stable release",
       RolloutState{third, published_signed, second, second_signed, 10, false, {}},
       {second, second_signed},
       third,
       10,
       {third, "", second, second_signed, 10, false, {}}},
      {"the same after one cut short over a held release, whose signature folder is not known, "
       "to another share",
       RolloutState{third, published_signed, first, first_signed, 10, false, {second}},
       {second, third_signed},
       third,
       30,
       {third, "", first, first_signed, 30, false, {second}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row's release is published with the same signature folder: the state records it.
    RolloutState written = row.written;
    written.release_signature_folder = published_signed;
    EXPECT_EQ(fields(next_rollout_state(row.previous, row.replaced,
                                        {row.published, published_signed}, row.percent)),
              fields(written));
  }
}

// Releases published in turn, none reaching everyone: each replaced one joins the held ones
// once, and one published again leaves them.
TEST(NextRolloutStateTest, HeldReleasesGrowWithoutDuplicates) {
  // The order of the held ones is part of what is checked. Each step drops the hash being
  // published and appends the one it replaces, if that one did not become stable: publishing
  // second over fourth turns second, third into third, fourth.
  const struct {
    std::string published;
    std::vector<std::string> held;
  } steps[] = {
      {second, {}},
      {third, {second}},
      {fourth, {second, third}},
      {second, {third, fourth}},
      {fourth, {third, second}},
      {third, {second, fourth}},
  };
  // The start is a release that reached everyone, so it becomes the stable one at the first step
  // and is not held. No later step goes beyond 10 %, which is why first stays stable to the end.
  RolloutState state{first, "", "", "", 100, false, {}};
  for (const auto& step : steps) {
    SCOPED_TRACE("publishing " + step.published.substr(0, 1));
    // Built from the state before it is overwritten below. Naming the state's own release as the
    // one in place makes each step a publish that follows a completed one.
    const PublishedRelease replaced{state.release, "unsigned"};
    state = next_rollout_state(state, replaced, {step.published, "unsigned"}, 10);
    EXPECT_EQ(state.release, step.published);
    EXPECT_EQ(state.stable, first);
    EXPECT_EQ(state.held, step.held);
  }
}

// A label goes with its release: given at its publish, kept while it is the release or the
// stable one, and dropped with it.
TEST(NextRolloutStateTest, LabelsFollowTheReleaseAndTheStableOne) {
  using Labels = std::map<std::string, std::string, std::less<>>;
  // The third value of a publish is its label. It is stored under the release's hash, so it needs
  // no change when that release later turns into the stable one.
  RolloutState state = next_rollout_state(std::nullopt, {}, {first, first_signed, "1.0"}, 100);
  EXPECT_EQ(state.labels, (Labels{{first, "1.0"}}));
  state = next_rollout_state(state, {first, first_signed}, {second, second_signed, "1.1"}, 10);
  EXPECT_EQ(state.labels, (Labels{{first, "1.0"}, {second, "1.1"}}));
  // Signed again without a label, and after a run cut short: the labels stay.
  state = next_rollout_state(state, {second, second_signed}, {second, third_signed}, 10);
  EXPECT_EQ(state.labels, (Labels{{first, "1.0"}, {second, "1.1"}}));
  // A fix over the share: the held release's label goes, the stable one's stays.
  state = next_rollout_state(state, {second, third_signed}, {third, third_signed}, 10);
  EXPECT_EQ(state.labels, (Labels{{first, "1.0"}}));
  EXPECT_EQ(parse_rollout_state(encode_rollout_state(state))->labels, state.labels);
}

// Checks both directions against exact text, so a mistake shared by writer and reader cannot
// cancel out. The lines come in a fixed order: release, stable, percent, halted, held, label. What
// is not set has no line: without a stable release there is no stable line, and without a halt no
// halted line.
TEST(RolloutStateTextTest, EveryFieldReadsBackAsWritten) {
  const struct {
    RolloutState state;
    std::string text;
  } rows[] = {
      {{first, "", second, second_signed, 37, true, {third, fourth}},
       "release " + first + "\nstable " + second + " " + second_signed +
           "\npercent 37\nhalted\nheld " + third + "\nheld " + fourth + "\n"},
      {{first, "", second, "unsigned", 100, false, {}},
       "release " + first + "\nstable " + second + " unsigned\npercent 100\n"},
      {{first, "", "", "", 0, false, {third}},
       "release " + first + "\npercent 0\nheld " + third + "\n"},
      {{first, first_signed, "", "", 10, false, {}},
       "release " + first + " " + first_signed + "\npercent 10\n"},
      {{first, "unsigned", second, "unsigned", 100, true, {}},
       "release " + first + " unsigned\nstable " + second + " unsigned\npercent 100\nhalted\n"},
      {{first,
        first_signed,
        second,
        second_signed,
        10,
        false,
        {third},
        {{first, "1.4.2-rc.1"}, {second, "1.4.1"}}},
       "release " + first + " " + first_signed + "\nstable " + second + " " + second_signed +
           "\npercent 10\nheld " + third + "\nlabel " + first + " 1.4.2-rc.1\nlabel " + second +
           " 1.4.1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(encode_rollout_state(row.state), row.text);
    const auto parsed = parse_rollout_state(row.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(fields(*parsed), fields(row.state));
  }
}

// The parser expects the lines in one fixed order, and the message depends on how far it got: a
// halted line before the percentage is reported as a missing percentage, a stable line after it as
// a line out of turn. A change to a message's wording has to be made here too.
TEST(RolloutStateTextTest, RefusesADamagedFile) {
  const std::string release = "release " + first + "\n";
  const std::string stable = "stable " + second + " " + second_signed + "\n";
  const std::string held = "held " + third + "\n";
  const std::string needs_release = "\"release\" needs a SHA-1 of 40 lowercase hex digits";
  const std::string needs_stable = "\"stable\" needs a SHA-1 of 40 lowercase hex digits";
  // The stable line must have its folder, whereas a release line may end after the hash. Once a
  // space follows the release's hash, a folder is needed there as well.
  const std::string needs_folder = "\"stable\" needs its signature folder after the SHA-1";
  const std::string needs_release_folder = "\"release\" needs its signature folder after the SHA-1";
  const std::string needs_held = "\"held\" needs a SHA-1 of 40 lowercase hex digits";
  // Digits alone are allowed, so a sign, a fraction, a second space and a carriage return are
  // refused along with 101.
  const std::string needs_percent = "\"percent\" needs a whole number from 0 to 100";
  const std::string out_of_turn =
      "a line that is none of release, stable, percent, halted, held, label in turn";
  // The final line feed shows that the file was written to its end. Without this rule, "percent
  // 100" cut by one character would be read as a share of 10.
  const std::string unended = "the last line does not end in a line feed";
  const std::string needs_label =
      "\"label\" needs a SHA-1 and a label of 1 to 32 letters, digits, . _ + -";
  const std::string label_of_whom =
      "\"label\" names the release or the stable one, once each, in order";
  const struct {
    std::string text;
    std::optional<std::string> error;  // none: refused, for a reason not worth pinning
  } rows[] = {
      {"", needs_release},
      {"\n", needs_release},
      {stable + "percent 10\n", needs_release},
      {release + stable + "halted\n", needs_percent},
      {release + "percent 10\n" + stable, out_of_turn},
      {release + "halted\npercent 10\n", needs_percent},
      {release + "percent 10\n" + held + "halted\n", out_of_turn},
      {release + release + "percent 10\n", std::nullopt},
      {release + stable + stable + "percent 10\n", std::nullopt},
      {release + "percent 10\npercent 20\n", out_of_turn},
      {release + "percent 10\nhalted\nhalted\n", out_of_turn},
      {"release " + std::string(40, 'A') + "\npercent 10\n", needs_release},
      {"release " + first.substr(1) + "\npercent 10\n", needs_release},
      {"release " + first + "a\npercent 10\n", needs_release},
      {"release\npercent 10\n", needs_release},
      {release + "stable " + std::string(40, 'B') + " unsigned\npercent 10\n", needs_stable},
      {release + "stable " + second + "\npercent 10\n", needs_folder},
      {release + "stable " + second + " Unsigned\npercent 10\n", needs_folder},
      {release + "stable " + second + " " + second_signed.substr(1) + "\npercent 10\n",
       needs_folder},
      {release + "percent 10\nheld " + std::string(40, 'C') + "\n", needs_held},
      {release + "percent 10\nheld\n", needs_held},
      {release + "percent 101\n", needs_percent},
      {release + "percent -1\n", needs_percent},
      {release + "percent +1\n", needs_percent},
      {release + "percent 1000\n", needs_percent},
      {release + "percent 10.0\n", needs_percent},
      {release + "percent\n", needs_percent},
      {release + "percent 10", unended},
      {release + "percent 10\nhalted", unended},
      {release + "percent 10\n" + "held " + third, unended},
      {"release  " + first + "\npercent 10\n", needs_release},
      {"release " + first + " \npercent 10\n", needs_release_folder},
      {"release " + first + " Unsigned\npercent 10\n", needs_release_folder},
      {"release " + first + "  " + first_signed + "\npercent 10\n", needs_release_folder},
      {"release " + first + " " + first_signed + " \npercent 10\n", needs_release_folder},
      {" " + release + "percent 10\n", needs_release},
      {release + "stable " + second + "  unsigned\npercent 10\n", needs_folder},
      {release + "stable " + second + " unsigned \npercent 10\n", needs_folder},
      {release + "percent  10\n", needs_percent},
      {release + "percent 10 \n", needs_percent},
      {release + "percent 10\nheld  " + third + "\n", needs_held},
      {"release " + first + "\r\npercent 10\r\n", needs_release},
      {release + "percent 10\r\n", needs_percent},
      {release + "percent 10\nhalted\r\n", out_of_turn},
      {release + "percent 10\nhalted yes\n", "\"halted\" takes no value"},
      {release + "percent 10\nnote x\n", out_of_turn},
      {release + "percent 10\n\n", out_of_turn},
      {release + "percent 10\nlabel " + first + " 1.0\nheld " + third + "\n", out_of_turn},
      {release + "percent 10\nlabel " + first + "\n", needs_label},
      {release + "percent 10\nlabel " + first + " 1 0\n", needs_label},
      {release + "percent 10\nlabel " + first + " " + std::string(33, '1') + "\n", needs_label},
      {release + "percent 10\nlabel " + third + " 1.0\n", label_of_whom},
      {release + stable + "percent 10\nlabel " + second + " 1.0\nlabel " + first + " 1.1\n",
       label_of_whom},
      {release + "percent 10\nlabel " + first + " 1.0\nlabel " + first + " 1.1\n", label_of_whom},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_rollout_state(row.text);
    // Has to stop the test here: error() may be called only on a result without a value.
    ASSERT_FALSE(parsed.has_value());
    if (row.error) {
      EXPECT_EQ(parsed.error(), *row.error);
    }
  }
}

// The whole text has to be the number: spaces, signs, a fraction or a hex prefix are refused and
// not skipped or read in part, so 1.5 does not become 1.
TEST(RolloutStateTextTest, ReadsAShareOfDigitsOnlyUpTo100) {
  const struct {
    const char* text;
    std::optional<int> percent;
  } rows[] = {
      {"0", 0},
      {"1", 1},
      {"10", 10},
      {"99", 99},
      {"100", 100},
      {"101", std::nullopt},
      {"999", std::nullopt},
      {"1000", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1", std::nullopt},
      {"ten", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read_share_percent(row.text), row.percent);
  }
}

// A mapped address counts as the IPv4 address inside it, and another IPv6 address counts by its
// first 64 bits, so a player keeps the bucket when the lower half changes. In the hex row both
// columns are one address: cb is 203, 00 is 0, 71 is 113 and ff is 255. Text that is no address
// still gets a bucket, and the same one when asked again.
TEST(RolloutBucketTest, OnePlayerOneBucketPerRelease) {
  const struct {
    const char* name;
    const char* address;
    const char* same_player;
  } rows[] = {
      {"the same IPv4 address", "192.0.2.7", "192.0.2.7"},
      {"IPv4 mapped into IPv6", "192.0.2.7", "::ffff:192.0.2.7"},
      {"IPv4 mapped, in hex", "203.0.113.255", "::FFFF:cb00:71ff"},
      {"one /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
      {"one /64 written in full", "2001:db8:1:2:aaaa::5", "2001:0db8:0001:0002:0000:0:0:1"},
      {"text that is no address", "not an address", "not an address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& release : {first, second, third, fourth}) {
      const int bucket = rollout_bucket(row.address, release);
      EXPECT_GE(bucket, 0);
      EXPECT_LT(bucket, 100);
      EXPECT_EQ(rollout_bucket(row.same_player, release), bucket);
    }
  }
}

// 10 000 neighbouring addresses, and as many neighbouring /64s, for one release: a fair draw
// puts 1 000 in each decile with a standard deviation of 30, so a bound of 500 to 1 500 never
// fails by chance, only when the spread is not even. Two releases draw their 10 % shares
// apart: about 100 players fall into both (a standard deviation of 10), not the 1 000 of one
// share drawn twice.
TEST(RolloutBucketTest, SpreadsNeighboursEvenlyAndAfreshForEachRelease) {
  const auto ipv4 = [](int i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  // The two numbers fill the third and fourth groups, so each i is a /64 of its own: 9999 gives 99
  // and 99. Varying only the part after them would put all the players in one bucket.
  const auto ipv6 = [](int i) {
    return "2001:db8:" + std::to_string(i / 100) + ":" + std::to_string(i % 100) + "::1";
  };
  // The plus turns each lambda into a plain function pointer. The two lambdas have different
  // types, and the list needs pairs of one type.
  for (const auto& [family, address] : {std::pair{"IPv4", +ipv4}, std::pair{"IPv6", +ipv6}}) {
    SCOPED_TRACE(family);
    std::array<int, 10> deciles{};
    int in_both_shares = 0;
    for (int i = 0; i < 10000; ++i) {
      const int bucket = rollout_bucket(address(i), third);
      // These two checks stop the test, because the bucket is used for an array index below: only
      // 0 to 99 gives a decile from 0 to 9.
      ASSERT_GE(bucket, 0);
      ASSERT_LT(bucket, 100);
      ++deciles[bucket / 10];
      if (bucket < 10 && rollout_bucket(address(i), fourth) < 10)
        ++in_both_shares;
    }
    for (std::size_t decile = 0; decile < deciles.size(); ++decile) {
      SCOPED_TRACE("decile " + std::to_string(decile));
      EXPECT_GE(deciles[decile], 500);
      EXPECT_LE(deciles[decile], 1500);
    }
    // Both bounds matter. Shares that never overlap would give 0 and one share drawn twice about
    // 1,000; 40 and 250 are six and fifteen standard deviations from the expected 100.
    EXPECT_GE(in_both_shares, 40);
    EXPECT_LE(in_both_shares, 250);
  }
}

}  // namespace
