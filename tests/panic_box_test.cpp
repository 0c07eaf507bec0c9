// The fatal-error hook in a real child process that fails on purpose, with the fake zenity
// standing in for the message box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bootstrap_fixture.h"
#include "support/failure_box.h"

namespace {

using test_support::BootstrapHome;
using test_support::ProcessOptions;

const std::string helper = FATAL_FAILURE_HELPER_PATH;
// The tests look for this path and the call's text below in what is reported, so both must follow
// the helper's source when it is moved or reworded.
const std::string helper_source = "tests/fatal_failure_helper.cpp";
const std::string helper_failure_call = "shared::fatal(message)";

// Line breaks, apostrophes, double quotes and a backslash, none of which may be touched.
const std::string awkward_message =
    "Unable to go on\nsecond line with 'apostrophes', \"double quotes\" and a \\ backslash\n";

struct LogRecord {
  std::string level, target, text;
};

// A record is three fields, each ended by a NUL, so a text may hold line breaks: "error", "panic"
// and "a\nb" make one record. Bytes after the last NUL are dropped.
std::vector<LogRecord> read_log(const std::string& path) {
  std::vector<LogRecord> records;
  const std::string data = test_support::read_file(path);
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(data.substr(start, end - start));
  // Adding 2 to i, rather than taking 2 from the size, keeps an empty list from wrapping around.
  // Of four fields the first three make a record and the fourth is left out.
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
    // A fresh home for each row keeps the boxes and the log of one run out of the next.
    const BootstrapHome world(test_support::UpdateServer::None);
    const std::string log = world.root() / "log";
    const auto result = world.run({.args = {row.how, awkward_message, log}}, helper);

    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    const std::string head =
        "Поток '" + row.label + "' завершился с ошибкой '" + awkward_message + "'";
    const std::string text =
        test_support::expect_failure_box(world, {head, helper_source, helper_failure_call});
    // This must end the test on a mismatch: the substr below throws when the text is shorter than
    // head.
    ASSERT_TRUE(text.starts_with(head)) << text;
    // What follows the message is taken from the box and expected again in the log, so both must
    // name the same failure point without a line number being written here.
    const std::string location = text.substr(head.size());

    // The log record, then the backtrace line by line, all before the box.
    const auto records = read_log(log);
    // One record for the message and at least one for the backtrace; the indexing below relies on
    // it.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].level, "error");
    EXPECT_EQ(records[0].target, "panic");
    EXPECT_EQ(records[0].text,
              "thread '" + row.label + "' panicked at '" + awkward_message + "'" + location);
    // One frame that names the helper is enough, since the others may belong to libraries or the
    // runtime.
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
  // A thrown int carries no text of its own, so a general sentence is expected in its place.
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
    // The place expected here is in the hook's own source, where the exception is caught, and not
    // the helper's line that threw it.
    test_support::expect_failure_box(world,
                                     {"Поток 'unnamed' завершился с ошибкой '" + row.message + "'",
                                      "src/client_bootstrap/panic_box.cpp"});
  }
}

// Without the hook the same failure ends with 101 instead of 255, in the English wording that the
// log uses, and opens no box.
TEST(PanicBox, BeforeTheHookTheFailureGoesToStandardError) {
  const BootstrapHome world(test_support::UpdateServer::None);
  const auto result = world.run({.args = {"no-hook", awkward_message}}, helper);

  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(world.dialog_calls("zenity").empty());
  test_support::expect_failure_on_standard_error(
      result.err,
      {"thread 'main' panicked at '" + awkward_message + "'", helper_source, helper_failure_call});
}

}  // namespace
