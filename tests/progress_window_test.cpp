// The Linux progress window, shown by a fake zenity on PATH that records what it is given.
#include "platform/progress_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "shared/system.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

// Records its arguments and its whole input, then marks that it has ended.
constexpr const char* recording_zenity = R"(#!/bin/sh
printf '%s\n' "$@" >"$0.args"
cat >"$0.input"
: >"$0.done"
)";

class ProgressWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the bootstrap, so that a window whose zenity has gone cannot end the process.
    shared::sys::ignore_sigpipe();
    std::filesystem::create_directory(bin_dir());
    set("PATH", bin_dir() + ":" + saved_path_.value_or("/usr/bin:/bin"));
    set("DISPLAY", ":99");
    set("WAYLAND_DISPLAY", std::nullopt);
  }
  void TearDown() override {
    set("PATH", saved_path_);
    set("DISPLAY", saved_display_);
    set("WAYLAND_DISPLAY", saved_wayland_);
  }

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::string bin_dir() const { return dir_ / "bin"; }
  std::string zenity() const { return bin_dir() + "/zenity"; }
  void install_zenity(const std::string& script) const {
    test_support::write_file(zenity(), script, 0755);
  }

  // Whether the fake zenity has run to its end, waiting for it a while.
  bool zenity_ended() const {
    for (int i = 0; i < 500 && !std::filesystem::exists(zenity() + ".done"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::filesystem::exists(zenity() + ".done");
  }

  TempDir dir_;
  const std::optional<std::string> saved_path_ = get("PATH");
  const std::optional<std::string> saved_display_ = get("DISPLAY");
  const std::optional<std::string> saved_wayland_ = get("WAYLAND_DISPLAY");
};

TEST_F(ProgressWindowTest, FeedsZenityPercentagesUntilClosed) {
  install_zenity(recording_zenity);
  auto window = platform::ProgressWindow::open("Загрузка обновления лаунчера...");
  ASSERT_NE(window, nullptr);
  window->show_percent(0);
  window->show_percent(37);
  window->show_percent(100);
  window.reset();

  ASSERT_TRUE(zenity_ended()) << "closing the window did not end zenity's input";
  EXPECT_EQ(test_support::read_file(zenity() + ".args"),
            "--progress\n--no-cancel\n--auto-close\n--title=Загрузка обновления лаунчера...\n");
  EXPECT_EQ(test_support::read_file(zenity() + ".input"), "0\n37\n100\n");
}

TEST_F(ProgressWindowTest, OpensOnlyWhereADisplayIsSet) {
  install_zenity(recording_zenity);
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
    std::filesystem::remove(zenity() + ".done");
    set("DISPLAY", row.display);
    set("WAYLAND_DISPLAY", row.wayland_display);
    auto window = platform::ProgressWindow::open("title");
    EXPECT_EQ(window != nullptr, row.shown);
    window.reset();
    if (row.shown) {
      EXPECT_TRUE(zenity_ended());
    }
  }
}

TEST_F(ProgressWindowTest, NoZenityNoWindow) {
  set("PATH", bin_dir());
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
    std::filesystem::remove(zenity() + ".done");
    install_zenity(script);
    auto window = platform::ProgressWindow::open("title");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(zenity_ended());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = std::chrono::steady_clock::now();
    // Far more than a pipe holds.
    for (int i = 0; i < 100000; ++i)
      window->show_percent(static_cast<unsigned>(i % 101));
    // Not a speed limit: a write that waited for the stalled reader would take its minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    if (std::filesystem::exists(zenity() + ".pid")) {
      ::kill(std::stoi(test_support::read_file(zenity() + ".pid")), SIGKILL);
      std::filesystem::remove(zenity() + ".pid");
    }
  }
}

}  // namespace
