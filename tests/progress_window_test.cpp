// The Linux progress window, shown by a fake zenity on PATH that records what it is given.
#include "platform/progress_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "shared/system.h"
#include "support/fake_zenity.h"

namespace {

using test_support::FakeZenity;

class ProgressWindowTest : public ::testing::Test {
 protected:
  // As in the bootstrap, so that a window whose zenity has gone cannot end the process.
  void SetUp() override { shared::sys::ignore_sigpipe(); }
};

TEST_F(ProgressWindowTest, FeedsZenityPercentagesUntilClosed) {
  const FakeZenity zenity;
  auto window = platform::ProgressWindow::open("Загрузка обновления лаунчера...");
  ASSERT_NE(window, nullptr);
  window->show_percent(0);
  window->show_percent(37);
  window->show_percent(100);
  window.reset();

  ASSERT_TRUE(zenity.ended()) << "closing the window did not end zenity's input";
  EXPECT_EQ(zenity.args(),
            "--progress\n--no-cancel\n--auto-close\n--title=Загрузка обновления лаунчера...\n");
  EXPECT_EQ(zenity.input(), "0\n37\n100\n");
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
    auto window = platform::ProgressWindow::open("title");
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
  EXPECT_EQ(platform::ProgressWindow::open("title"), nullptr);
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
    auto window = platform::ProgressWindow::open("title");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(zenity.ended());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    // Far more than a pipe holds.
    for (int i = 0; i < 100000; ++i)
      window->show_percent(static_cast<unsigned>(i % 101));
    // Not a speed limit: a write that waited for the stalled reader would take its minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const std::string pid_file = zenity.bin_dir() + "/zenity.pid";
    if (std::filesystem::exists(pid_file))
      ::kill(std::stoi(test_support::read_file(pid_file)), SIGKILL);
  }
}

}  // namespace
