#include "base/ascii.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

TEST(Ascii, TrimTakesOnlyTheBlanksAround) {
  struct Row {
    std::string_view text;
    std::string_view blanks;
    std::string_view expected;
  };
  const Row rows[] = {
      {" \tbytes\t ", " \t", "bytes"},
      {"a b\tc", " \t", "a b\tc"},
      {" \t \t", " \t", ""},
      {"", " \t", ""},
      // Other white space is no blank unless told.
      {"\r\nvalue\n", " \t", "\r\nvalue\n"},
      {" value\r ", " \t\r", "value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    EXPECT_EQ(shared::ascii::trim(row.text, row.blanks), row.expected);
  }
  // Nothing left is nothing where the text ended, never a view of something else.
  const std::string_view blanks = "   ";
  EXPECT_EQ(shared::ascii::trim(blanks).data(), blanks.data() + blanks.size());
}

TEST(Ascii, OnlyAsciiLettersHaveACase) {
  struct Row {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Row rows[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"bytes", "bytes ", false},
      {"", "", true},
      // Bytes 0x20 apart that are no letters, and letters beyond ASCII.
      {"@[`{", "`{@[", false},
      {"\xC4", "\xE4", false},
      {"Z", "z", true},
      {"\x00"sv, "\x20"sv, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + std::string(row.b));
    EXPECT_EQ(shared::ascii::equal_ignoring_case(row.a, row.b), row.equal);
  }
  EXPECT_EQ(shared::ascii::lowercase("Accept-Encoding: GZIP \xC4@["),
            "accept-encoding: gzip \xC4@[");
}

}  // namespace
