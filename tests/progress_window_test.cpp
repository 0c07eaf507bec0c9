// The Linux progress window, shown by a fake zenity on PATH that records what it is given.
#include "platform/progress_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/system.h"
#include "support/fake_zenity.h"

namespace {

using platform::ProgressBar;
using platform::ProgressWindow;
using test_support::FakeZenity;

constexpr const char* title = "Загрузка обновления лаунчера...";
constexpr const char* filling_args =
    "--progress\n--no-cancel\n--auto-close\n--width=420\n"
    "--title=Загрузка обновления лаунчера...\n--text=Загрузка обновления лаунчера...\n";
constexpr const char* pulsing_args =
    "--progress\n--pulsate\n--no-cancel\n--auto-close\n--width=420\n"
    "--title=Загрузка обновления лаунчера...\n--text=Загрузка обновления лаунчера...\n";

// A zenity that, like the real one, ends when it is told to go, while its input is still open.
constexpr const char* zenity_until_terminated = R"(#!/bin/sh
trap 'echo terminated >"$0.done"; exit 0' TERM
: >"$0.started"
cat >/dev/null &
while :; do sleep 0.05; done
)";

void wait_until_exists(const std::string& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  // As in the bootstrap, so that a window whose zenity has gone cannot end the process.
  void SetUp() override { shared::sys::ignore_sigpipe(); }
};

TEST_F(ProgressWindowTest, FeedsZenityPercentagesAndTextUntilClosed) {
  const FakeZenity zenity;
  auto window = ProgressWindow::open(title, ProgressBar::Filling);
  ASSERT_NE(window, nullptr);
  window->show(0, "0,0 из 20,0 МБ");
  window->show(37, "7,4 из 20,0 МБ · 2,1 МБ/с · осталось 6 с");
  window->show(100, "a \\ stays a backslash");
  window.reset();

  ASSERT_TRUE(zenity.ended()) << "closing the window did not end zenity's input";
  EXPECT_EQ(zenity.args(), filling_args);
  EXPECT_EQ(zenity.input(),
            "0\n#Загрузка обновления лаунчера...\\n0,0 из 20,0 МБ\n"
            "37\n#Загрузка обновления лаунчера...\\n7,4 из 20,0 МБ · 2,1 МБ/с · осталось 6 с\n"
            "100\n#Загрузка обновления лаунчера...\\na \\\\ stays a backslash\n");
}

TEST_F(ProgressWindowTest, APulsingBarIsGivenTextAlone) {
  const FakeZenity zenity;
  auto window = ProgressWindow::open(title, ProgressBar::Pulsing);
  ASSERT_NE(window, nullptr);
  window->show(std::nullopt, "1,0 МБ");
  window->show(std::nullopt, "2,0 МБ · 1,0 МБ/с");
  window.reset();

  ASSERT_TRUE(zenity.ended());
  EXPECT_EQ(zenity.args(), pulsing_args);
  EXPECT_EQ(zenity.input(),
            "#Загрузка обновления лаунчера...\\n1,0 МБ\n"
            "#Загрузка обновления лаунчера...\\n2,0 МБ · 1,0 МБ/с\n");
}

// zenity cannot make a filling bar pulse: a pulsing window takes its place, and the filling
// one is closed.
TEST_F(ProgressWindowTest, AFillingBarThatMustPulseIsReplaced) {
  const FakeZenity zenity(FakeZenity::each_run_script);
  auto window = ProgressWindow::open(title, ProgressBar::Filling);
  ASSERT_NE(window, nullptr);
  window->show(99, "20,0 из 20,0 МБ");
  window->show(std::nullopt, "20,1 МБ");
  const std::vector<test_support::ZenityRun> replaced = zenity.ended_runs(1);
  ASSERT_EQ(replaced.size(), 1u) << "the filling window was not closed";
  EXPECT_EQ(replaced[0].args, filling_args);
  EXPECT_EQ(replaced[0].input, "99\n#Загрузка обновления лаунчера...\\n20,0 из 20,0 МБ\n");

  window->show(std::nullopt, "20,2 МБ");
  window.reset();
  std::vector<test_support::ZenityRun> runs = zenity.ended_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  std::erase_if(runs, [](const test_support::ZenityRun& run) { return run.args == filling_args; });
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, pulsing_args);
  EXPECT_EQ(runs[0].input,
            "#Загрузка обновления лаунчера...\\n20,1 МБ\n"
            "#Загрузка обновления лаунчера...\\n20,2 МБ\n");
}

TEST_F(ProgressWindowTest, OpensOnlyWhereADisplayIsSet) {
  const FakeZenity zenity;
  const struct {
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    bool shown;
  } cases[] = {
      {":0", std::nullopt, true},
      {std::nullopt, "wayland-0", true},
      {"", "wayland-0", true},
      {"", "", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE("DISPLAY=" + row.display.value_or("(unset)") +
                 " WAYLAND_DISPLAY=" + row.wayland_display.value_or("(unset)"));
    zenity.reset();
    FakeZenity::set_environment("DISPLAY", row.display);
    FakeZenity::set_environment("WAYLAND_DISPLAY", row.wayland_display);
    auto window = ProgressWindow::open("title", ProgressBar::Filling);
    EXPECT_EQ(window != nullptr, row.shown);
    window.reset();
    if (row.shown) {
      EXPECT_TRUE(zenity.ended());
    }
  }
}

TEST_F(ProgressWindowTest, NoZenityNoWindow) {
  const FakeZenity zenity;
  FakeZenity::set_environment("PATH", zenity.bin_dir() + "/missing");
  EXPECT_EQ(ProgressWindow::open("title", ProgressBar::Filling), nullptr);
}

// A zenity that has gone (its pipe is broken) or that never reads (its pipe fills up) must
// neither end the process nor hold up the caller.
TEST_F(ProgressWindowTest, AZenityThatQuitsOrStallsIsIgnored) {
  const char* scripts[] = {
      "#!/bin/sh\n: >\"$0.done\"\n",
      "#!/bin/sh\necho $$ >\"$0.pid\"\n: >\"$0.done\"\nexec sleep 60 >/dev/null 2>&1\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const FakeZenity zenity(script);
    auto window = ProgressWindow::open("title", ProgressBar::Filling);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(zenity.ended());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    // Far more than a pipe holds.
    for (int i = 0; i < 100000; ++i)
      window->show(static_cast<unsigned>(i % 100), "1,0 из 2,0 МБ");
    // Not a speed limit: a write that waited for the stalled reader would take its minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const std::string pid_file = zenity.bin_dir() + "/zenity.pid";
    if (std::filesystem::exists(pid_file))
      ::kill(std::stoi(test_support::read_file(pid_file)), SIGKILL);
  }
}

// What a message box calls first: the open window goes, even one that its owner still holds.
TEST_F(ProgressWindowTest, TakingTheOpenWindowAwayEndsItsZenity) {
  const FakeZenity zenity(zenity_until_terminated);
  auto window = ProgressWindow::open("title", ProgressBar::Filling);
  ASSERT_NE(window, nullptr);
  window->show(25, "text");
  // Only once the window is up: a zenity killed while starting has nothing to take away.
  wait_until_exists(zenity.bin_dir() + "/zenity.started");
  platform::take_away_progress_window();

  // Gone by the time the call returns, so that a box never stands beside it.
  EXPECT_EQ(test_support::read_file(zenity.bin_dir() + "/zenity.done"), "terminated\n");
  window->show(50, "text");  // the owner goes on as if nothing had happened
  window.reset();
  platform::take_away_progress_window();  // nothing is left to take away
}

}  // namespace
