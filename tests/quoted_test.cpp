#include "base/quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
  std::string input;
  std::string expected;
};

TEST(Quoted, EscapesWhatWouldBeAmbiguousOrInvisible) {
  using namespace std::string_literals;
  // The nul row needs the s suffix: built from a plain literal, the string would end at the zero
  // byte.
  const Row rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {"it's", R"("it\'s")"},
      {"tab\tline\nreturn\r", R"("tab\tline\nreturn\r")"},
      {"nul\0end"s, R"("nul\u{0}end")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0085 next line", R"("\u{85} next line")"},
      {"no\u00A0break", R"("no\u{a0}break")"},
      {"zero\u200Bwidth", R"("zero\u{200b}width")"},
      {"line\u2028separator", R"("line\u{2028}separator")"},
      // A combining mark is escaped, so the quote cannot swallow it; composed letters stay.
      {"e\u0301", R"("e\u{301}")"},
      {"\u0301", R"("\u{301}")"},
      {"\u00E9t\u00E9", "\"\u00E9t\u00E9\""},
      {"Привет, мир", "\"Привет, мир\""},
      {"\U0001F600", "\"\U0001F600\""},
      // Bytes that are not UTF-8 text, each shown as \xHH.
      {"\xFF", R"("\xFF")"},
      {"a\xC3(b", R"("a\xC3(b")"},
      {"cut \xE2\x82", R"("cut \xE2\x82")"},
      {"\xC0\x80", R"("\xC0\x80")"},
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},
      {"\xF8\x88\x80\x80\x80", R"("\xF8\x88\x80\x80\x80")"},
      {"caf\xC3\xA9 \xFE\"", R"("café \xFE\"")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(shared::quoted(row.input), row.expected);
  }
}

// Long texts are escaped a piece at a time and a word at a time: every escape must come out
// the same wherever a piece or a word ends, at each offset of the text into them.
TEST(Quoted, EscapesLongTextsTheSameAsShortOnes) {
  const Row piece = {"{\"url\":\"http://127.0.0.1/x\"} it's \\ \u00E9\t\xFF.",
                     R"({\"url\":\"http://127.0.0.1/x\"} it\'s \\ )"
                     "\u00E9"
                     R"(\t\xFF.)"};
  for (std::size_t offset = 0; offset < 16; ++offset) {
    std::string input(offset, 'a');
    std::string expected = "\"" + input;
    for (int i = 0; i < 40; ++i) {
      input += piece.input;
      expected += piece.expected;
    }
    expected += '"';
    SCOPED_TRACE(offset);
    EXPECT_EQ(shared::quoted(input), expected);
  }
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
TEST(Quoted, LossyUtf8ReplacesEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  // E2 82 and F0 9F 98 are cut-off beginnings of a character and give one mark, whereas ED cannot
  // be followed by A0, so ED A0 80 gives three.
  const Row rows[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"Привет\U0001F600", "Привет\U0001F600"},
      {"name\xFF.bin", "name" + r + ".bin"},
      {"cut \xE2\x82!", "cut " + r + "!"},
      {"\xF0\x9F\x98", r},
      {"\xC0\x80", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
      {"a\xC3"
       "b",
       "a" + r + "b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(shared::quoted(row.input));
    EXPECT_EQ(shared::lossy_utf8(row.input), row.expected);
    // Replacement changes ill-formed input and leaves the rest as it was, so being unchanged must
    // mean the same as being valid.
    EXPECT_EQ(shared::is_valid_utf8(row.input), row.input == row.expected);
  }
}

}  // namespace
