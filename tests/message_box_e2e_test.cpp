// The message box through the real zenity: one that cannot reach its display makes way for
// the next fallback, while one that the player closes is the end of it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bootstrap_fixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/virtual_display.h"

namespace {

using test_support::BootstrapHome;
using test_support::ProcessResult;
using test_support::UpdateServer;

// A hand-off argument without its action line ends the run in a box at once, before any
// request.
const std::vector<std::string> failing_args = {"--initial=no line feed"};
const std::string box_start = "Поток 'main' завершился с ошибкой 'The hand-off argument has no";

TEST(MessageBox, ZenityThatCannotReachItsDisplayGivesWayToTheNextFallback) {
  // X display <n> on a host is TCP port 6000 + n: this one refuses every connection.
  const test_support::RefusingPort refusing;
  ASSERT_GT(refusing.port(), 6000);
  const std::string display = "127.0.0.1:" + std::to_string(refusing.port() - 6000);
  enum class Shown { Kdialog, StandardError };
  struct Row {
    const char* name;
    std::optional<int> kdialog_status;  // none: no kdialog
    Shown shown;
  };
  const Row rows[] = {
      {"kdialog shows it", 0, Shown::Kdialog},
      {"kdialog fails too", 1, Shown::StandardError},
      {"no kdialog", std::nullopt, Shown::StandardError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BootstrapHome world(UpdateServer::None);
    world.remove_dialog("zenity");
    world.install_program(ZENITY_PATH);
    if (row.kdialog_status)
      world.install_dialog("kdialog", *row.kdialog_status);
    const ProcessResult result = world.run({.args = failing_args, .env = {{"DISPLAY", display}}});

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, "");
    // zenity says why it showed nothing.
    EXPECT_NE(result.err.find("cannot open display"), std::string::npos) << result.err;
    const auto kdialog_calls = world.dialog_calls("kdialog");
    const std::string on_standard_error = "\nОшибка: " + box_start;
    if (row.kdialog_status) {
      ASSERT_EQ(kdialog_calls.size(), 1u);
      const auto box = test_support::parse_kdialog_call(kdialog_calls[0]);
      ASSERT_TRUE(box);
      EXPECT_EQ(box->title, "Ошибка");
      EXPECT_TRUE(box->text.starts_with(box_start)) << box->text;
    }
    if (row.shown == Shown::Kdialog)
      EXPECT_EQ(result.err.find(on_standard_error), std::string::npos) << result.err;
    else
      EXPECT_NE(result.err.find(on_standard_error), std::string::npos) << result.err;
  }
}

// Whether the player closes the box (Escape) or presses its "OK" (Return), zenity ends with
// 0, and nothing else is shown after it.
TEST(MessageBox, ABoxThePlayerDismissesIsNotShownAgain) {
  const test_support::VirtualDisplay display;
  for (const char* key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    BootstrapHome world(UpdateServer::None);
    world.remove_dialog("zenity");
    world.install_program(ZENITY_PATH);
    world.install_dialog("kdialog");

    // Presses the key in the box while it is on the display; "found" only when it was. The box
    // is looked for again before each press: a search can fail while windows come and go (an
    // X error ends xdotool), and the window found first may not be the one that takes keys.
    std::string found;
    std::atomic<bool> ended = false;
    std::thread player([&] {
      const test_support::ProcessOptions search_options = {
          .args = {"search", "--onlyvisible", "--name", "^Ошибка$"},
          .env = {{"DISPLAY", display.name()}}};
      for (int tries = 0; tries < 200 && !ended; ++tries) {
        const ProcessResult search = test_support::run_process(XDOTOOL_PATH, search_options);
        const std::string window = search.out.substr(0, search.out.find('\n'));
        if (search.exit_status == 0 && !window.empty()) {
          found = window;
          test_support::ProcessOptions press = search_options;
          press.args = {"windowfocus", window, "key", key};
          (void)test_support::run_process(XDOTOOL_PATH, press);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
    const ProcessResult result = world.run(
        {.args = failing_args,
         .env = {{"DISPLAY", display.name()}, {"LANG", "C.UTF-8"}, {"NO_AT_BRIDGE", "1"}}});
    ended = true;
    player.join();

    EXPECT_FALSE(found.empty()) << "the box never showed";
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(world.dialog_calls("kdialog").empty());
    EXPECT_EQ(result.err.find("Ошибка"), std::string::npos) << result.err;
  }
}

}  // namespace
