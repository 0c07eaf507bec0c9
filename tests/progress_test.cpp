// The download's progress sink: what it feeds a progress window, seen through a fake zenity.
#include "shared/progress/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "shared/system.h"
#include "support/fake_zenity.h"

namespace {

using shared::progress::Progress;
using test_support::FakeZenity;

std::vector<unsigned> percentages(const std::string& input) {
  std::vector<unsigned> values;
  std::istringstream lines(input);
  for (std::string line; std::getline(lines, line);)
    values.push_back(static_cast<unsigned>(std::stoul(line)));
  return values;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { shared::sys::ignore_sigpipe(); }
  // Longer than the pause between two updates of the window.
  static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

TEST_F(ProgressTest, ShowsWholePercentagesOfTheTotalThenCloses) {
  const FakeZenity zenity;
  Progress progress("Загрузка обновления лаунчера...", 1000);
  progress.add_written(5);  // 0.5 %
  pause();
  progress.add_written(330);  // 33.5 %
  progress.add_written(1);    // still 33 %
  progress.add_written(100);  // 43 %, too soon after 33 %
  pause();
  progress.add_written(500);  // 93 %
  EXPECT_EQ(progress.written(), 936u);
  progress.close();

  ASSERT_TRUE(zenity.ended());
  EXPECT_EQ(zenity.args(),
            "--progress\n--no-cancel\n--auto-close\n--title=Загрузка обновления лаунчера...\n");
  EXPECT_EQ(zenity.input(), "0\n33\n93\n100\n");
}

// A zenity that, like the real one, keeps its window up after its input ends, until it is
// told to go.
constexpr const char* lingering_zenity = R"(#!/bin/sh
trap 'echo terminated >"$0.done"; exit 0' TERM
: >"$0.started"
cat >"$0.input"
while :; do sleep 0.05; done
)";

TEST_F(ProgressTest, AbandonTakesTheWindowAwayWithoutFinishingIt) {
  const FakeZenity zenity(lingering_zenity);
  Progress progress("title", 1000);
  progress.add_written(250);
  // Only once the window is up: a zenity killed while starting has nothing to take away.
  for (int i = 0; i < 500 && !std::filesystem::exists(zenity.bin_dir() + "/zenity.started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  progress.abandon();

  // The window is gone by the time abandon returns, so an error box never stands beside it.
  EXPECT_EQ(test_support::read_file(zenity.bin_dir() + "/zenity.done"), "terminated\n");
  EXPECT_EQ(zenity.input(), "25\n");
  progress.close();  // after abandon, nothing is left to close
}

TEST_F(ProgressTest, UpdatesTheWindowAFewTimesASecondAtMost) {
  const FakeZenity zenity;
  Progress progress("title", 1000 * 8192);
  const auto started = std::chrono::steady_clock::now();
  for (int piece = 0; piece < 1000; ++piece) {
    progress.add_written(8192);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  progress.close();

  ASSERT_TRUE(zenity.ended());
  const std::vector<unsigned> shown = percentages(zenity.input());
  ASSERT_GE(shown.size(), 2u);
  EXPECT_LE(shown.size(), 2 + elapsed / std::chrono::milliseconds(250));
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << zenity.input();
  EXPECT_EQ(shown.back(), 100u);
}

TEST_F(ProgressTest, BytesBeyondTheTotalShowAHundred) {
  const struct {
    std::uint64_t total;
    std::uint64_t written;
  } cases[] = {{0, 0}, {0, 10}, {10, 20}, {18446744073709551615u, 18446744073709551615u}};
  for (const auto& [total, written] : cases) {
    SCOPED_TRACE(std::to_string(written) + " of " + std::to_string(total));
    const FakeZenity zenity;
    Progress progress("title", total);
    progress.add_written(written);
    progress.close();
    ASSERT_TRUE(zenity.ended());
    EXPECT_EQ(zenity.input(), "100\n");
  }
}

TEST_F(ProgressTest, WithoutADisplayNothingIsStarted) {
  const FakeZenity zenity;
  FakeZenity::set_environment("DISPLAY", std::nullopt);
  Progress progress("title", 100);
  progress.add_written(50);
  progress.close();
  EXPECT_EQ(progress.written(), 50u);
  EXPECT_FALSE(std::filesystem::exists(zenity.bin_dir() + "/zenity.args"));
}

}  // namespace
