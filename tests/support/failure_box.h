#pragma once

#include <source_location>
#include <string>

#include "support/bootstrap_fixture.h"

namespace test_support {

/// A fatal failure as the program shows it: "<head>: <file>:<line>:<column>".
struct ExpectedFailure {
  std::string head;  // up to the closing quote of the message
  std::string file;  // relative to the source root
  /// Where not empty, text that the statement at the failure point holds.
  std::string text_on_line = {};
};

/// Checks a shown failure's text: its head, and a failure point in the file, at the line
/// expected where one is given.
void expect_failure_text(const std::string& text, const ExpectedFailure& expected,
                         std::source_location where = std::source_location::current());

/// Checks that the run's one zenity call was a box titled "Ошибка" that shows the failure.
/// Returns the box's text; empty where there was no such box.
std::string expect_failure_box(const BootstrapHome& world, const ExpectedFailure& expected,
                               std::source_location where = std::source_location::current());

/// Checks a failure written to standard error before the fatal-error hook: one line that
/// shows it.
void expect_failure_on_standard_error(const std::string& err, const ExpectedFailure& expected,
                                      std::source_location where = std::source_location::current());

}  // namespace test_support
