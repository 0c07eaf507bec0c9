/*
 * Turns a failure that the program displayed into googletest expectations. The box and
 * standard-error checks first establish the outer form of the output, then hand the bare text to
 * expect_failure_text(), which splits off the failure point and compares its pieces. Problems are
 * recorded as non-fatal failures, so the calling test runs on.
 */
#include "support/failure_box.h"

#include <gtest/gtest.h>

namespace test_support {

void expect_failure_text(const std::string& text, const ExpectedFailure& expected,
                         std::source_location where) {
  // Adds the caller's location to failures reported in this scope, which would otherwise name just
  // the lines in here.
  const testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                                   "the failure shown");
  const auto parts = split_failure_point(text);
  if (!parts) {
    ADD_FAILURE() << "no failure point in " << text;
    return;
  }
  EXPECT_EQ(parts->first, expected.head);
  const FailurePoint& point = parts->second;
  EXPECT_EQ(point.file, expected.file);
  if (!expected.text_on_line.empty()) {
    EXPECT_TRUE(points_at(point, expected.text_on_line))
        << point.file << ":" << point.line << ":" << point.column << " does not hold "
        << expected.text_on_line;
  }
}

std::string expect_failure_box(const BootstrapHome& world, const ExpectedFailure& expected,
                               std::source_location where) {
  const testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                                   "the failure box");
  const auto calls = world.dialog_calls("zenity");
  if (calls.size() != 1) {
    ADD_FAILURE() << "expected one box, got " << calls.size();
    return {};
  }
  const auto box = parse_zenity_call(calls[0]);
  if (!box) {
    ADD_FAILURE() << "unexpected zenity call " << testing::PrintToString(calls[0]);
    return {};
  }
  EXPECT_EQ(box->title, "Ошибка");
  expect_failure_text(box->text, expected, where);
  return box->text;
}

void expect_failure_on_standard_error(const std::string& err, const ExpectedFailure& expected,
                                      std::source_location where) {
  if (!err.ends_with('\n')) {
    // Made just for this early exit, since expect_failure_text() sets a trace of its own.
    const testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                                     "the failure on standard error");
    ADD_FAILURE() << "not a whole line: " << err;
    return;
  }
  // Strips one closing newline; any others stay in the text that is compared.
  expect_failure_text(err.substr(0, err.size() - 1), expected, where);
}

}  // namespace test_support
