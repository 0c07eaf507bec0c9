// The download's progress sink: what it feeds a progress window, seen through a fake zenity.
#include "shared/progress/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/system.h"
#include "support/fake_zenity.h"

namespace {

using shared::progress::Progress;
using test_support::FakeZenity;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr const char* title = "Загрузка обновления лаунчера...";

// A clock that moves only when the test says so.
class TestClock {
 public:
  Progress::Clock clock() {
    return [this] { return now_; };
  }
  void set(std::chrono::milliseconds since_start) { now_ = start_ + since_start; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now_ = start_;
};

// What a window is fed for one showing: a percentage where the bar fills, then the text.
std::string shown(std::optional<unsigned> percent, const std::string& text) {
  return (percent ? std::to_string(*percent) + "\n" : "") + "#" + title + "\\n" + text + "\n";
}

struct Step {
  std::chrono::milliseconds at;
  std::uint64_t written;
  std::string shows;         // empty: nothing new is shown
  bool starts_over = false;  // the file is emptied before the bytes are written
};

// Feeds the steps to a new Progress, then closes it; returns what each step fed the window,
// with what close() fed it last.
std::vector<std::string> run_steps(const FakeZenity& zenity, std::uint64_t total,
                                   const std::vector<Step>& steps) {
  TestClock clock;
  Progress progress(title, total, clock.clock());
  std::vector<std::string> fed;
  std::size_t seen = 0;
  for (const Step& step : steps) {
    clock.set(step.at);
    if (step.starts_over)
      progress.start_over();
    progress.add_written(step.written);
    // The fake zenity copies its input to a file as it comes; give it time to start and copy.
    std::string input;
    for (int i = 0; i < 1000; ++i) {
      const std::string file = zenity.bin_dir() + "/zenity.input";
      input = std::filesystem::exists(file) ? test_support::read_file(file) : "";
      if (input.size() > seen || step.shows.empty())
        break;
      std::this_thread::sleep_for(10ms);
    }
    fed.push_back(input.substr(seen));
    seen = input.size();
  }
  progress.close();
  EXPECT_TRUE(zenity.ended());
  fed.push_back(zenity.input().substr(seen));
  return fed;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { shared::sys::ignore_sigpipe(); }
};

// The speed is what came in over the last three seconds; the time left follows from it.
TEST_F(ProgressTest, ShowsAmountSpeedAndTimeLeftFourTimesASecondAtMost) {
  const FakeZenity zenity;
  const std::vector<Step> steps = {
      {0ms, mib, shown(5, "1,0 из 20,0 МБ")},
      {100ms, mib, ""},                           // too soon after the last
      {250ms, mib, shown(15, "3,0 из 20,0 МБ")},  // no speed before a second has passed
      {1000ms, mib, shown(20, "4,0 из 20,0 МБ · 4,0 МБ/с · осталось 4 с")},
      {2000ms, 4 * mib, shown(40, "8,0 из 20,0 МБ · 4,0 МБ/с · осталось 3 с")},
      // 11 МБ since 0 ms (the first showing): 3,66 МБ/с, 8 МБ to go.
      {3000ms, 4 * mib, shown(60, "12,0 из 20,0 МБ · 3,6 МБ/с · осталось 3 с")},
      // 9 МБ since 1000 ms.
      {4000ms, mib, shown(65, "13,0 из 20,0 МБ · 3,0 МБ/с · осталось 3 с")},
      // It slows down: 1 МБ since 4000 ms.
      {7000ms, mib, shown(70, "14,0 из 20,0 МБ · 0,3 МБ/с · осталось 19 с")},
      {7100ms, mib, ""},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps)
    expected.push_back(step.shows);
  expected.push_back(shown(100, "15,0 из 20,0 МБ"));  // close() fills the bar

  EXPECT_EQ(run_steps(zenity, 20 * mib, steps), expected);
  EXPECT_EQ(zenity.args(),
            "--progress\n--no-cancel\n--auto-close\n--width=420\n"
            "--title=Загрузка обновления лаунчера...\n--text=Загрузка обновления лаунчера...\n");
}

// The bar is full only once the download is: all bytes in, before close(), show 99.
TEST_F(ProgressTest, TheBarFillsOnlyOnClose) {
  const FakeZenity zenity;
  const std::vector<Step> steps = {
      {0ms, 2 * mib - 1, shown(99, "1,9 из 2,0 МБ")},
      {1000ms, 1, shown(99, "2,0 из 2,0 МБ · 2,0 МБ/с · осталось 0 с")},
  };
  EXPECT_EQ(
      run_steps(zenity, 2 * mib, steps),
      (std::vector<std::string>{steps[0].shows, steps[1].shows, shown(100, "2,0 из 2,0 МБ")}));
}

TEST_F(ProgressTest, WithoutATotalTheBarPulsesAndTheTextGivesNoTotal) {
  const FakeZenity zenity;
  const std::vector<Step> steps = {
      {0ms, mib, shown(std::nullopt, "1,0 МБ")},
      {1000ms, 2 * mib, shown(std::nullopt, "3,0 МБ · 3,0 МБ/с")},
  };
  // Closing ends zenity's input; a pulsing bar is given no percentage to fill it.
  EXPECT_EQ(run_steps(zenity, 0, steps),
            (std::vector<std::string>{steps[0].shows, steps[1].shows, ""}));
  EXPECT_EQ(zenity.args(),
            "--progress\n--pulsate\n--no-cancel\n--auto-close\n--width=420\n"
            "--title=Загрузка обновления лаунчера...\n--text=Загрузка обновления лаунчера...\n");
}

// A try that empties the file leaves the bar and the amount where they were until it passes
// them; the speed counts every byte that arrives, the time left what the file still lacks.
TEST_F(ProgressTest, AStartOverNeverTakesTheWindowBackwards) {
  const FakeZenity zenity;
  const std::vector<Step> steps = {
      {0ms, 8 * mib, shown(40, "8,0 из 20,0 МБ")},
      // 10 МБ came in over a second; the file holds 2 of 20 МБ.
      {1000ms, 2 * mib, shown(40, "8,0 из 20,0 МБ · 10,0 МБ/с · осталось 2 с"), true},
      {2000ms, 4 * mib, shown(40, "8,0 из 20,0 МБ · 7,0 МБ/с · осталось 2 с")},
      {3000ms, 6 * mib, shown(60, "12,0 из 20,0 МБ · 4,0 МБ/с · осталось 2 с")},
      // 28 МБ have arrived in all, yet the file is exactly as long as its total.
      {4000ms, 8 * mib, shown(99, "20,0 из 20,0 МБ · 6,0 МБ/с · осталось 0 с")},
  };
  std::vector<std::string> expected;
  for (const Step& step : steps)
    expected.push_back(step.shows);
  expected.push_back(shown(100, "20,0 из 20,0 МБ"));
  EXPECT_EQ(run_steps(zenity, 20 * mib, steps), expected);

  // What was written is still counted over all tries.
  FakeZenity::set_environment("DISPLAY", std::nullopt);
  Progress progress(title, 100);
  progress.add_written(60);
  progress.start_over();
  progress.add_written(100);
  EXPECT_EQ(progress.written(), 160u);
}

// A body longer than the total it was announced with proves the total wrong.
TEST_F(ProgressTest, ABodyLongerThanItsTotalTurnsTheBarToPulsing) {
  const FakeZenity zenity(FakeZenity::each_run_script);
  TestClock clock;
  Progress progress(title, 2 * mib, clock.clock());
  progress.add_written(2 * mib);
  clock.set(1000ms);
  progress.add_written(mib);
  clock.set(1500ms);
  progress.add_written(mib);
  progress.close();

  std::vector<test_support::ZenityRun> runs = zenity.ended_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  const auto pulses = [](const test_support::ZenityRun& run) {
    return run.args.find("--pulsate") != std::string::npos;
  };
  std::sort(runs.begin(), runs.end(),
            [&](const auto& a, const auto& b) { return !pulses(a) && pulses(b); });
  EXPECT_EQ(runs[0].input, shown(99, "2,0 из 2,0 МБ"));
  EXPECT_FALSE(pulses(runs[0]));
  EXPECT_TRUE(pulses(runs[1]));
  EXPECT_EQ(runs[1].input,
            shown(std::nullopt, "3,0 МБ · 3,0 МБ/с") + shown(std::nullopt, "4,0 МБ · 2,6 МБ/с"));
}

// A zenity that, like the real one, keeps its window up after its input ends, until it is
// told to go. It copies its whole input even when told to go before the copying has begun.
constexpr const char* lingering_zenity = R"(#!/bin/sh
trap 'terminated=1' TERM
: >"$0.started"
cat >"$0.input"
while [ -z "$terminated" ]; do sleep 0.05; done
echo terminated >"$0.done"
)";

TEST_F(ProgressTest, AbandonTakesTheWindowAwayWithoutFinishingIt) {
  const FakeZenity zenity(lingering_zenity);
  Progress progress("title", 1000);
  progress.add_written(250);
  // Only once the window is up: a zenity killed while starting has nothing to take away.
  for (int i = 0; i < 500 && !std::filesystem::exists(zenity.bin_dir() + "/zenity.started"); ++i)
    std::this_thread::sleep_for(10ms);
  progress.abandon();

  // The window is gone by the time abandon returns, so an error box never stands beside it.
  EXPECT_EQ(test_support::read_file(zenity.bin_dir() + "/zenity.done"), "terminated\n");
  EXPECT_EQ(zenity.input(), "25\n#title\\n0,0 из 0,0 МБ\n");
  progress.close();  // after abandon, nothing is left to close
}

// With the real clock: pieces far more often than the window is fed.
TEST_F(ProgressTest, UpdatesTheWindowAFewTimesASecondAtMost) {
  const FakeZenity zenity;
  Progress progress("title", 1000 * 8192);
  const auto started = std::chrono::steady_clock::now();
  for (int piece = 0; piece < 1000; ++piece) {
    progress.add_written(8192);
    std::this_thread::sleep_for(1ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  progress.close();

  ASSERT_TRUE(zenity.ended());
  std::vector<unsigned> percentages;
  std::size_t texts = 0;
  std::istringstream lines(zenity.input());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#"))
      ++texts;
    else
      percentages.push_back(static_cast<unsigned>(std::stoul(line)));
  }
  ASSERT_GE(percentages.size(), 2u);
  EXPECT_EQ(texts, percentages.size());
  EXPECT_LE(percentages.size(), 2 + elapsed / 250ms);
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end())) << zenity.input();
  EXPECT_EQ(percentages.back(), 100u);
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
