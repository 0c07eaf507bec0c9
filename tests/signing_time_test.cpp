/*
 * Runs signing_time over a table of comments and pins down when it yields seconds: the comment
 * must begin with "timestamp:", followed by digits that run up to a tab or the end.
 */
#include "shared/minisign/signing_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace {

using shared::minisign::signing_time;

TEST(SigningTime, OnlyMinisignsOwnTimestampAtTheStartCounts) {
  struct Case {
    std::string_view comment;
    std::optional<std::uint64_t> seconds;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must give none instead
  // of wrapping to 0. A timestamp of 0 is a value, distinct from none.
  const Case cases[] = {
      {"timestamp:1797767132\tfile:launcher\thashed", 1797767132},
      {"timestamp:1797767132\tfile:launcher", 1797767132},
      {"timestamp:1797767132", 1797767132},
      {"timestamp:0", 0},
      {"timestamp:18446744073709551615", 18446744073709551615u},
      {"timestamp:18446744073709551616", std::nullopt},
      {"timestamp:", std::nullopt},
      {"timestamp:\tfile:launcher", std::nullopt},
      {"timestamp:-5", std::nullopt},
      {"timestamp:1797767132 file:launcher", std::nullopt},
      {" timestamp:1797767132", std::nullopt},
      {"file:launcher\ttimestamp:1797767132", std::nullopt},
      {"launcher 2.0, built 1797767132", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(signing_time(c.comment), c.seconds);
  }
}

}  // namespace
