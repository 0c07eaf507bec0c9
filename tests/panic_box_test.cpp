// The fatal-error hook in a real child process that fails on purpose, with the fake zenity
// standing in for the message box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bootstrap_fixture.h"

namespace {

using test_support::BootstrapHome;
using test_support::ProcessOptions;

const std::string helper = FATAL_FAILURE_HELPER_PATH;
const std::string helper_source = "tests/fatal_failure_helper.cpp";
const std::string helper_failure_call = "shared::fatal(message)";

// Line breaks, apostrophes, double quotes and a backslash, none of which may be touched.
const std::string awkward_message =
    "Unable to go on\nsecond line with 'apostrophes', \"double quotes\" and a \\ backslash\n";

struct LogRecord {
  std::string level, target, text;
};

std::vector<LogRecord> read_log(const std::string& path) {
  std::vector<LogRecord> records;
  const std::string data = test_support::read_file(path);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(data.substr(start, end - start));
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
    records.push_back({fields[i], fields[i + 1], fields[i + 2]});
  return records;
}

TEST(PanicBox, BoxNamesTheThreadTheMessageAndTheFailurePoint) {
  struct Row {
    std::string how;
    std::string label;
  };
  const Row rows[] = {
      {"main", "main"},
      {"named:download worker", "download worker"},
      {"unnamed", "unnamed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    const BootstrapHome world(test_support::UpdateServer::None);
    const std::string log = world.root() / "log";
    const auto result = world.run({.args = {row.how, awkward_message, log}}, helper);

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    const auto calls = world.dialog_calls("zenity");
    ASSERT_EQ(calls.size(), 1u);
    const auto box = test_support::parse_zenity_call(calls[0]);
    ASSERT_TRUE(box) << testing::PrintToString(calls[0]);
    EXPECT_EQ(box->title, "Ошибка");
    const auto parts = test_support::split_failure_point(box->text);
    ASSERT_TRUE(parts) << box->text;
    EXPECT_EQ(parts->first,
              "Поток '" + row.label + "' завершился с ошибкой '" + awkward_message + "'");
    EXPECT_EQ(parts->second.file, helper_source);
    EXPECT_TRUE(test_support::points_at(parts->second, helper_failure_call))
        << parts->second.line << ":" << parts->second.column;
    const std::string location = box->text.substr(parts->first.size());

    // The log record, then the backtrace line by line, all before the box.
    const auto records = read_log(log);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].level, "error");
    EXPECT_EQ(records[0].target, "panic");
    EXPECT_EQ(records[0].text,
              "thread '" + row.label + "' panicked at '" + awkward_message + "'" + location);
    bool names_helper = false;
    for (std::size_t i = 1; i < records.size(); ++i) {
      SCOPED_TRACE(records[i].text);
      EXPECT_EQ(records[i].level, "error");
      EXPECT_EQ(records[i].target, "panic");
      EXPECT_EQ(records[i].text.find_first_of("\r\n"), std::string::npos);
      names_helper |= records[i].text.find("fatal_failure_helper") != std::string::npos;
    }
    EXPECT_TRUE(names_helper) << "no backtrace frame of the failing program";
  }
}

TEST(PanicBox, EscapingExceptionIsReportedLikeAFailure) {
  struct Row {
    std::string how;
    std::string message;
  };
  const Row rows[] = {
      {"throw", "it's 'broken'"},
      {"throw-int", "The program failed without a message"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    const BootstrapHome world(test_support::UpdateServer::None);
    const auto result = world.run({.args = {row.how, row.message}}, helper);

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    const auto calls = world.dialog_calls("zenity");
    ASSERT_EQ(calls.size(), 1u);
    const auto box = test_support::parse_zenity_call(calls[0]);
    ASSERT_TRUE(box);
    const auto parts = test_support::split_failure_point(box->text);
    ASSERT_TRUE(parts) << box->text;
    EXPECT_EQ(parts->first, "Поток 'unnamed' завершился с ошибкой '" + row.message + "'");
    EXPECT_EQ(parts->second.file, "src/shared/panic_box.cpp");
  }
}

TEST(PanicBox, BeforeTheHookTheFailureGoesToStandardError) {
  const BootstrapHome world(test_support::UpdateServer::None);
  const auto result = world.run({.args = {"no-hook", awkward_message}}, helper);

  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(world.dialog_calls("zenity").empty());
  ASSERT_TRUE(result.err.ends_with('\n')) << result.err;
  const auto parts = test_support::split_failure_point(result.err.substr(0, result.err.size() - 1));
  ASSERT_TRUE(parts) << result.err;
  EXPECT_EQ(parts->first, "thread 'main' panicked at '" + awkward_message + "'");
  EXPECT_EQ(parts->second.file, helper_source);
  EXPECT_TRUE(test_support::points_at(parts->second, helper_failure_call));
}

}  // namespace
