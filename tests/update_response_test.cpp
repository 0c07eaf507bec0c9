#include "wire/update_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json_string.h"

namespace {

using shared::DecodeError;
using shared::UpdateResponse;

// The tables write their bodies as raw literals delimited by `body`: scripts/fuzz takes them
// as the fuzzer's seeds.

constexpr std::uint64_t kMaxLen = std::numeric_limits<std::uint64_t>::max();

// Folds success and failure into one string, so a single EXPECT_EQ compares either outcome and
// prints a readable difference. On success it covers url and len alone; a patch that was taken or
// passed over does not show here, which the patch tests rely on.
std::string describe(const std::expected<UpdateResponse, DecodeError>& result) {
  if (result)
    return "url " + result->url + ", len " + std::to_string(result->len);
  return result.error().report();
}

TEST(UpdateResponseTest, AcceptsBothFormsWithAnyFurtherMembers) {
  const struct {
    std::string body;
    UpdateResponse expected;
  } cases[] = {
      {R"body({"url":"x","len":7})body", {"x", 7}},
      {R"body({"len":7,"url":"x"})body", {"x", 7}},
      {R"body(["x",7])body", {"x", 7}},
      {" \t\r\n[ \"x\" ,\n7 ]\n", {"x", 7}},
      {"{\"url\":\"a\",\"len\":1}\n", {"a", 1}},
      {R"body({"url":"","len":5})body", {"", 5}},
      {R"body({"url":"a","len":-0})body", {"a", 0}},
      {R"body({"url":"a","len":0})body", {"a", 0}},
      {R"body({"url":"a","len":18446744073709551615})body", {"a", kMaxLen}},
      {R"body({"url" : "a" , "len" : 3 })body", {"a", 3}},
      // Keys are compared after unescaping, with case; URL is just another member.
      {R"body({"\u0075rl":"u","l\u0065n":2,"URL":"v"})body", {"u", 2}},
      {R"body({"url":"\u00e9\ud83d\ude00\n\/\"\\","len":1})body",
       {"\xC3\xA9\xF0\x9F\x98\x80\n/\"\\", 1}},
      {"{\"url\":\"\xC3\xA9\xF0\x9F\x98\x80\x7F\",\"len\":1}", {"\xC3\xA9\xF0\x9F\x98\x80\x7F", 1}},
      {R"body({"url":"\u0000","len":1})body", {std::string(1, '\0'), 1}},
      {R"body({"a":[1,{"b":null}],"url":"u","c":{"d":[true,false,-1.5e+3,0,-0.0E-2,"s\"\\\/\b\f\n\r\t\u0041"]},"len":3,"e":{},"f":[],"g":"","h":[[[]]]})body",
       {"u", 3}},
      // The same skipped key any number of times.
      {R"body({"a":1,"a":2,"url":"x","a":3,"len":1,"a":4})body", {"x", 1}},
      // Skipped values: numbers of any size, strings that are not text.
      {R"body({"a":1e400,"b":-123456789012345678901234567890,"url":"x","len":1})body", {"x", 1}},
      {"{\"a\":\"\xFF\xC3\",\"b\":\"\\udc00\\ud800\",\"url\":\"x\",\"len\":1}", {"x", 1}},
      {"{\"a\":{\"\xFF\":1},\"url\":\"x\",\"len\":1}", {"x", 1}},
      {R"body({"x":1e99999999999,"url":"a","len":1})body", {"a", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(describe(shared::decode_update_response(c.body)),
              "url " + c.expected.url + ", len " + std::to_string(c.expected.len));
  }
}

TEST(UpdateResponseTest, SkipsValuesNestedFarDeeperThanTheCallStackCouldGo) {
  // A decoder that recursed once per level would need a million nested calls here, so skipping has
  // to keep track of open brackets without using the call stack for it.
  const std::size_t depth = 1'000'000;
  std::string body = R"({"deep":)";
  // Even levels open an array and odd ones an object, so both kinds of bracket alternate. A depth
  // of 3 would give `[{"k":[0]}]`.
  for (std::size_t i = 0; i < depth; ++i)
    body += i % 2 ? "{\"k\":" : "[";
  body += "0";
  // Closes from the innermost level outwards, using the same parity so that each bracket matches
  // its opener. The test comes before the decrement, so the body sees depth - 1 down to 0 and the
  // unsigned counter never indexes past that.
  for (std::size_t i = depth; i-- > 0;)
    body += i % 2 ? "}" : "]";
  body += R"(,"url":"x","len":1})";

  EXPECT_EQ(describe(shared::decode_update_response(body)), "url x, len 1");
}

struct Rejection {
  std::string body;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

// Returns void because a fatal gtest assertion leaves its function with a plain return. The first
// body that is wrongly accepted therefore ends the rest of its table, while a wrong message or
// position lets the loop go on.
void expect_rejections(const std::vector<Rejection>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = shared::decode_update_response(c.body);
    // Must come before result.error(), which may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << describe(result);
    // The parentheses around the braced DecodeError keep its commas from being read as separators
    // between macro arguments.
    EXPECT_EQ(result.error(), (DecodeError{c.message, c.line, c.column}))
        << result.error().report();
  }
}

// A scalar of the wrong type is reported at its last byte: in `{"url":"a","len":"5"}` the string
// fills columns 18 to 20 and the error is at 20. An array or object is reported before its opening
// bracket, at 17, since nothing of it has been taken yet. A missing field can only be known at the
// closing bracket, so it points there.
TEST(UpdateResponseTest, ReportsContentErrorsAfterTheValueOrTheClosingBracket) {
  // The three rows on array length share this ending. They wrap the first part in std::string
  // because two C strings cannot be joined with +.
  const char* eof_elements = "struct UpdateResponse with 2 elements";
  // A whole number stays an integer in messages from -9223372036854775808 up to
  // 18446744073709551615 and is called floating point beyond either end. Floating point is written
  // with the fewest digits that read back as the same double, padded with zeros and without an
  // exponent, so 18446744073709551616 appears as 18446744073709552000. A fraction or exponent
  // makes a number floating point even if its value is whole, hence the error for 5.0 and 1e3.
  expect_rejections({
      {R"body({})body", "missing field `url`", 1, 2},
      {R"body({"len":1})body", "missing field `url`", 1, 9},
      {R"body({"url":"a"})body", "missing field `len`", 1, 11},
      {"{\n\"url\":\"a\"\n}", "missing field `len`", 3, 1},
      {R"body({"URL":"a","len":1})body", "missing field `url`", 1, 19},
      {R"body({"url":"a","url":"b","len":1})body", "duplicate field `url`", 1, 16},
      {R"body({"url":"a","url" :"b"})body", "duplicate field `url`", 1, 17},
      {R"body({"url":"a","url" })body", "duplicate field `url`", 1, 18},
      {R"body({"url":"a","len":1,"len":2})body", "duplicate field `len`", 1, 24},
      {R"body(["x"])body", std::string("invalid length 1, expected ") + eof_elements, 1, 5},
      {R"body([ "x" ] )body", std::string("invalid length 1, expected ") + eof_elements, 1, 7},
      {R"body([])body", std::string("invalid length 0, expected ") + eof_elements, 1, 2},
      {R"body({"url":"a","len":-1})body", "invalid value: integer `-1`, expected u64", 1, 19},
      {R"body({"url":"a","len":-9223372036854775808})body",
       "invalid value: integer `-9223372036854775808`, expected u64", 1, 37},
      {R"body({"url":"a","len":-9223372036854775809})body",
       "invalid type: floating point `-9223372036854776000`, expected u64", 1, 37},
      {R"body({"url":"a","len":1.5})body", "invalid type: floating point `1.5`, expected u64", 1,
       20},
      {R"body({"url":"a","len":5.0})body", "invalid type: floating point `5`, expected u64", 1, 20},
      {R"body({"url":"a","len":1e3})body", "invalid type: floating point `1000`, expected u64", 1,
       20},
      {R"body({"url":"a","len":1e-7})body",
       "invalid type: floating point `0.0000001`, expected u64", 1, 21},
      {R"body({"url":"a","len":-0.0})body", "invalid type: floating point `-0`, expected u64", 1,
       21},
      {R"body({"url":"a","len":1e-400})body", "invalid type: floating point `0`, expected u64", 1,
       23},
      // Below half the smallest subnormal: a zero of the literal's sign.
      {R"body({"url":"a","len":-2.4703282292062327e-324})body",
       "invalid type: floating point `-0`, expected u64", 1, 41},
      {R"body({"url":"a","len":0.000000000000000000000000000001e-294})body",
       "invalid type: floating point `0`, expected u64", 1, 54},
      // The smallest subnormal and the largest double, written out in full.
      {R"body({"url":"a","len":-2.4703282292062328e-324})body",
       "invalid type: floating point `-0." + std::string(323, '0') + "5`, expected u64", 1, 41},
      {R"body({"url":1.797693134862315807937289714053e308})body",
       "invalid type: floating point `17976931348623157" + std::string(292, '0') +
           "`, expected a string",
       1, 43},
      // Halfway between two doubles: the even one; any digit beyond, however far, tips it.
      {R"body({"url":"a","len":9007199254740993.0})body",
       "invalid type: floating point `9007199254740992`, expected u64", 1, 35},
      {R"body({"url":"a","len":9007199254740993.000000000000000000001})body",
       "invalid type: floating point `9007199254740994`, expected u64", 1, 55},
      {R"body({"url":"a","len":18446744073709551616})body",
       "invalid type: floating point `18446744073709552000`, expected u64", 1, 37},
      {R"body({"url":"a","len":"5"})body", R"(invalid type: string "5", expected u64)", 1, 20},
      {R"body({"url":"a","len":"\"\u00e9\\'\t"})body",
       "invalid type: string \"\\\"\xC3\xA9\\\\\\'\\t\", expected u64", 1, 32},
      {R"body({"url":"a","len":true})body", "invalid type: boolean `true`, expected u64", 1, 21},
      {R"body({"url":"a","len":false})body", "invalid type: boolean `false`, expected u64", 1, 22},
      {R"body({"url":"a","len":null})body", "invalid type: null, expected u64", 1, 21},
      {R"body({"url":"a","len":[1]})body", "invalid type: sequence, expected u64", 1, 17},
      {R"body({"url":"a","len":{}})body", "invalid type: map, expected u64", 1, 17},
      {R"body({"url":null})body", "invalid type: null, expected a string", 1, 11},
      {R"body({"url":5,"len":1})body", "invalid type: integer `5`, expected a string", 1, 8},
      {R"body({"url":-0,"len":1})body", "invalid type: integer `0`, expected a string", 1, 9},
      {R"body({"url":{},"len":1})body", "invalid type: map, expected a string", 1, 7},
      {R"body([1,2])body", "invalid type: integer `1`, expected a string", 1, 2},
      {R"body(["x","7"])body", R"(invalid type: string "7", expected u64)", 1, 8},
      {R"body(null)body", "invalid type: null, expected struct UpdateResponse", 1, 4},
      {R"body("x")body", R"(invalid type: string "x", expected struct UpdateResponse)", 1, 3},
      {R"body(-1.5e1)body", "invalid type: floating point `-15`, expected struct UpdateResponse", 1,
       6},
      {R"body(18446744073709551615)body",
       "invalid type: integer `18446744073709551615`, expected struct UpdateResponse", 1, 20},
      {" true ", "invalid type: boolean `true`, expected struct UpdateResponse", 1, 5},
  });
}

TEST(UpdateResponseTest, ExaminesNothingAfterTheFirstError) {
  // Each body holds a second fault behind the first, either an early end or stray bytes.
  // `{"url":null,` must complain about null at column 11 rather than about the missing rest, so a
  // type, length or field error has to stop the decoder before it reads on.
  expect_rejections({
      {R"body({"url":null,)body", "invalid type: null, expected a string", 1, 11},
      {R"body(["x"]x)body", "invalid length 1, expected struct UpdateResponse with 2 elements", 1,
       5},
      {R"body({"url":"a"}garbage)body", "missing field `len`", 1, 11},
      {R"body({"url":"a","len":-1,"x":)body", "invalid value: integer `-1`, expected u64", 1, 19},
      {R"body({"url":"a","url":)body", "duplicate field `url`", 1, 16},
      {R"body(5 x)body", "invalid type: integer `5`, expected struct UpdateResponse", 1, 1},
  });
}

// The column counts the offending byte itself: in `{"url" "a"}` the quote found instead of a colon
// is byte 8, and so is the column. When the input simply ends, the column is the number of bytes
// on the last line.
TEST(UpdateResponseTest, ReportsSyntaxErrorsJustPastTheirByte) {
  // The same fault can read differently in a skipped member. A number cut off by the end of the
  // body is `EOF while parsing a value` for len but `invalid number` under x, and a comma before a
  // closing brace is `trailing comma` at the top level but `key must be a string` in a nested
  // object. Code that merges the two paths has to keep these differences. Invalid UTF-8 is
  // reported at the closing quote, so a bad escape later in the same string wins over it.
  expect_rejections({
      {"", "EOF while parsing a value", 1, 0},
      {" \n\t", "EOF while parsing a value", 2, 1},
      {R"body({"url":)body", "EOF while parsing a value", 1, 7},
      {R"body({"url":"a",)body", "EOF while parsing a value", 1, 11},
      {R"body(["x",)body", "EOF while parsing a value", 1, 5},
      {R"body({"url":"a","len":-)body", "EOF while parsing a value", 1, 18},
      {R"body({"url":"a","len":1.)body", "EOF while parsing a value", 1, 19},
      {R"body({"url":"a","len":1e+)body", "EOF while parsing a value", 1, 20},
      {R"body({"url":tr)body", "EOF while parsing a value", 1, 9},
      {R"body(-)body", "EOF while parsing a value", 1, 1},
      {R"body({"x":)body", "EOF while parsing a value", 1, 5},
      {R"body({"x":[1,)body", "EOF while parsing a value", 1, 8},
      {R"body({)body", "EOF while parsing an object", 1, 1},
      {R"body({"url")body", "EOF while parsing an object", 1, 6},
      {R"body({"url":"a")body", "EOF while parsing an object", 1, 10},
      {R"body({"x":{)body", "EOF while parsing an object", 1, 6},
      {R"body({"x":{"a":1,)body", "EOF while parsing an object", 1, 12},
      {R"body({"x":{"a")body", "EOF while parsing an object", 1, 9},
      {R"body([)body", "EOF while parsing a list", 1, 1},
      {R"body(["x")body", "EOF while parsing a list", 1, 4},
      {R"body(["x",7 )body", "EOF while parsing a list", 1, 7},
      {R"body({"x":[1)body", "EOF while parsing a list", 1, 7},
      {R"body({"url":"ab)body", "EOF while parsing a string", 1, 10},
      {R"body({"url":"a\)body", "EOF while parsing a string", 1, 10},
      {R"body({"url":"\u12)body", "EOF while parsing a string", 1, 12},
      {R"body({"url":"\uZZ")body", "EOF while parsing a string", 1, 13},
      {R"body({"url":"\ud800)body", "EOF while parsing a string", 1, 14},
      {R"body({"url":"\ud800\)body", "EOF while parsing a string", 1, 15},
      {R"body({"x":"\u12)body", "EOF while parsing a string", 1, 10},
      {R"body({"u)body", "EOF while parsing a string", 1, 3},
      {R"body({"url" "a"})body", "expected `:`", 1, 8},
      {R"body({"x":{"a" 1}})body", "expected `:`", 1, 11},
      {R"body(["x" 7])body", "expected `,` or `]`", 1, 6},
      {R"body({"x":[1 2]})body", "expected `,` or `]`", 1, 9},
      {R"body({"url":"a" "len":1})body", "expected `,` or `}`", 1, 12},
      {R"body({"x":{"a":1]})body", "expected `,` or `}`", 1, 12},
      {R"body({"url":nul})body", "expected ident", 1, 11},
      {R"body({"x":fals })body", "expected ident", 1, 10},
      {R"body(trUe)body", "expected ident", 1, 3},
      {"<html><body>Not Found</body></html>", "expected value", 1, 1},
      {"\xEF\xBB\xBF{\"url\":\"a\",\"len\":1}", "expected value", 1, 1},
      {R"body({"url":'a'})body", "expected value", 1, 8},
      {R"body({"url":"a","len":+1})body", "expected value", 1, 18},
      {R"body({"x":NaN})body", "expected value", 1, 6},
      {R"body({"x":[1,]})body", "expected value", 1, 9},
      {R"body({"x":[}})body", "expected value", 1, 7},
      {R"body([,)body", "expected value", 1, 2},
      {R"body({"url":"\q"})body", "invalid escape", 1, 10},
      {R"body({"url":"\u12G4"})body", "invalid escape", 1, 13},
      {R"body({"url":"\ud800\uDG00"})body", "invalid escape", 1, 18},
      {R"body({"x":"\x"})body", "invalid escape", 1, 8},
      {R"body({"url":"a","len":01})body", "invalid number", 1, 19},
      {R"body({"url":"a","len":-x})body", "invalid number", 1, 19},
      {R"body({"url":"a","len":1.x})body", "invalid number", 1, 20},
      {R"body({"url":"a","len":1ex})body", "invalid number", 1, 20},
      {R"body({"url":"a","len":.5})body", "expected value", 1, 18},
      {R"body({"x":1.)body", "invalid number", 1, 7},
      {R"body({"x":-)body", "invalid number", 1, 6},
      {R"body({"x":1e+)body", "invalid number", 1, 8},
      {R"body({"x":00})body", "invalid number", 1, 7},
      {R"body({"url":"a","len":1e400})body", "number out of range", 1, 22},
      {R"body({"url":-1e400})body", "number out of range", 1, 13},
      {R"body(1e400)body", "number out of range", 1, 5},
      // Past halfway between the largest double and the next power of two: infinity.
      {R"body({"url":1.797693134862315807937289714054e308})body", "number out of range", 1, 43},
      {"{\"url\":\"\xFF\",\"len\":1}", "invalid unicode code point", 1, 10},
      {"{\"url\":\"\xED\xA0\x80\",\"len\":1}", "invalid unicode code point", 1, 12},
      {"{\"url\":\"\xC3\\u00a9\",\"len\":1}", "invalid unicode code point", 1, 16},
      {"{\"\xFF\":1}", "invalid unicode code point", 1, 4},
      {"{\"url\":\"\xFF\\q\"}", "invalid escape", 1, 11},
      {"{\"url\":\"a\n\",\"len\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"{\"x\":\"\x1F\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1,
       7},
      {"{\"u\trl\":1}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
      {R"body({1:2})body", "key must be a string", 1, 2},
      {R"body({,})body", "key must be a string", 1, 2},
      {R"body({"x":{"a":1,}})body", "key must be a string", 1, 13},
      {R"body({"x":{1}})body", "key must be a string", 1, 7},
      {R"body({"url":"\udc00"})body", "lone leading surrogate in hex escape", 1, 14},
      {R"body({"url":"\ud800\u0041"})body", "lone leading surrogate in hex escape", 1, 20},
      {R"body({"url":"\ud800\ud800"})body", "lone leading surrogate in hex escape", 1, 20},
      {R"body({"url":"\ud800"})body", "unexpected end of hex escape", 1, 15},
      {R"body({"url":"\ud800\n"})body", "unexpected end of hex escape", 1, 16},
      {R"body({"url":"a","len":1,})body", "trailing comma", 1, 20},
      {R"body({"url":"a","len":1, })body", "trailing comma", 1, 21},
      {R"body(["x",])body", "trailing comma", 1, 6},
      {R"body(["x",7, ])body", "trailing comma", 1, 9},
      {R"body({"url":"a","len":1}x)body", "trailing characters", 1, 20},
      {"{\"url\":\"a\",\"len\":1}\n\nx", "trailing characters", 3, 1},
      {R"body(["x",7,8])body", "trailing characters", 1, 8},
      {R"body(["x",7,)body", "trailing characters", 1, 7},
      {R"body(["x",7})body", "trailing characters", 1, 7},
  });
}

// An exponent is read into a signed 32-bit value. The digit that would take it past
// 2147483647 is the last byte read of a number out of range (a significand that is not zero
// under a positive exponent, whatever the number's sign); any other such number is a zero of
// its sign, read to its end.
TEST(UpdateResponseTest, AnExponentBeyond32BitsEndsTheNumberAtTheDigitThatOverflows) {
  const char* out_of_range = "number out of range";
  expect_rejections({
      {R"body({"url":"a","len":1E8446744073709551616})body", out_of_range, 1, 29},
      {R"body({"url":"a","len":1e2147483648999})body", out_of_range, 1, 29},
      {R"body({"url":"a","len":1e2147483647999})body", out_of_range, 1, 30},
      {R"body({"url":"a","len":-1e99999999999})body", out_of_range, 1, 30},
      {R"body({"url":"a","len":1E+99999999999})body", out_of_range, 1, 30},
      {R"body({"url":"a","len":0.001e99999999999})body", out_of_range, 1, 33},
      {R"body({"url":1e99999999999})body", out_of_range, 1, 19},
      {R"body(1e99999999999)body", out_of_range, 1, 12},
      {"[\t1234567890e12345678901234567890 \n ,\n-1e400\t,1]", out_of_range, 1, 24},
      // Cut off after the digits: nothing after the one that overflows is looked at.
      {R"body({"url":"a","len":1e99999999999)body", out_of_range, 1, 29},
      // Exponents that fit, however many digits they are written with: the value decides.
      {R"body({"url":"a","len":1e02147483647})body", out_of_range, 1, 30},
      {R"body({"url":"a","len":1e0000000000000000003})body",
       "invalid type: floating point `1000`, expected u64", 1, 38},
      // Zeros: a zero significand, or a negative exponent.
      {R"body({"url":"a","len":0e99999999999})body",
       "invalid type: floating point `0`, expected u64", 1, 30},
      {R"body({"url":"a","len":0.000e99999999999})body",
       "invalid type: floating point `0`, expected u64", 1, 34},
      {R"body({"url":"a","len":-0e99999999999})body",
       "invalid type: floating point `-0`, expected u64", 1, 31},
      {R"body({"url":"a","len":1e-99999999999})body",
       "invalid type: floating point `0`, expected u64", 1, 31},
      {R"body({"url":"a","len":1e-2147483648})body",
       "invalid type: floating point `0`, expected u64", 1, 30},
      {R"body({"url":-1e-99999999999})body", "invalid type: floating point `-0`, expected a string",
       1, 22},
  });
}

TEST(UpdateResponseTest, ReportQuotesTheMessage) {
  // The report escapes a message that may already hold escapes. For the body whose len is the JSON
  // string `"\\"`, the decoded text is one backslash, the message shows two and the report shows
  // four. The range in the control character message likewise gains a second backslash before each
  // u.
  const struct {
    std::string body;
    std::string report;
  } cases[] = {
      {"{}", R"(Error("missing field `url`", line: 1, column: 2))"},
      {R"body({"url":"a","len":"5"})body",
       R"(Error("invalid type: string \"5\", expected u64", line: 1, column: 20))"},
      {"{\"url\":\"a\n\",\"len\":1}",
       R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 2, column: 0))"},
      {R"body({"url":"a","len":"\\"})body",
       R"(Error("invalid type: string \"\\\\\", expected u64", line: 1, column: 21))"},
      {"<html>", R"(Error("expected value", line: 1, column: 1))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result = shared::decode_update_response(c.body);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().report(), c.report);
  }
}

// Bodies generated from a record, in every form the decoder accepts: object or array, members
// in any order with skipped members between them, escapes of every kind, whitespace anywhere.
class BodyGenerator {
 public:
  // Explicit, so that a plain number is not silently converted into a generator.
  explicit BodyGenerator(std::uint64_t seed) : random_(seed) {}

  // Joins zero to five pieces into a url and picks a length. Each piece is a whole UTF-8 sequence,
  // so any url built from them is valid UTF-8, which the splitting by lead byte in string()
  // depends on.
  UpdateResponse record() {
    static constexpr std::string_view pieces[] = {"a",
                                                  "/",
                                                  ":",
                                                  "?",
                                                  "=",
                                                  "\"",
                                                  "\\",
                                                  "\n",
                                                  "\b",
                                                  "\x01",
                                                  "\x1F",
                                                  "\x7F",
                                                  "\xC3\xA9",
                                                  "\xE2\x82\xAC",
                                                  "\xF0\x9F\x98\x80",
                                                  "https://example.invalid/launcher",
                                                  " "};
    UpdateResponse response;
    for (auto count = pick(6); count > 0; --count) {
      // The extra index, one past the list, stands for a NUL byte. It cannot sit in the list as a
      // plain literal, because a string_view made from a C string stops at the first NUL and would
      // be empty.
      const auto piece = pick(std::size(pieces) + 1);
      response.url += piece < std::size(pieces) ? pieces[piece] : std::string_view("\0", 1);
    }
    // Half the lengths come from these edges, which random 64-bit values would almost never hit;
    // the other half are raw output of the engine.
    static const std::uint64_t lens[] = {0, 1, 9, 10, 4294967296, kMaxLen};
    response.len = pick(2) ? lens[pick(std::size(lens))] : random_();
    return response;
  }

  std::string body(const UpdateResponse& response) {
    std::string out;
    space(out);
    // One body in four takes the array form, which has a fixed order and no room for skipped
    // members. The rest are objects.
    if (pick(4) == 0) {
      out += '[';
      space(out);
      string(out, response.url);
      space(out);
      out += ',';
      space(out);
      integer(out, response.len);
      space(out);
      out += ']';
    } else {
      // Members are built as finished texts first, so that they can be shuffled as units before
      // the commas go in.
      std::vector<std::string> members;
      std::string url = R"("url")";
      if (pick(2))
        url = R"("\u0075r\u006c")";
      members.push_back(url);
      space(members.back());
      members.back() += ':';
      space(members.back());
      string(members.back(), response.url);
      members.push_back(R"("len")");
      space(members.back());
      members.back() += ':';
      space(members.back());
      integer(members.back(), response.len);
      // Adds zero to three members that must be skipped. `URL` differs from the real key by case
      // alone, and either name may occur more than once without being a duplicate error.
      for (auto extra = pick(4); extra > 0; --extra) {
        std::string member;
        shared::write_json_string(member, pick(2) ? "URL" : "other");
        member += ':';
        value(member, 3);
        members.push_back(member);
      }
      std::shuffle(members.begin(), members.end(), random_);
      out += '{';
      // The comma goes before every member but the first, since one after the last would be
      // rejected as a trailing comma.
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0)
          out += ',';
        space(out);
        out += members[i];
        space(out);
      }
      out += '}';
    }
    space(out);
    return out;
  }

  // Draws evenly from 0 to n - 1, so pick(2) is a coin toss and pick(4) == 0 holds one time in
  // four. n must be at least 1: with 0 the upper bound wraps round to the largest size_t, and the
  // result would be useless as an index. Public because the mutation test draws its positions and
  // bytes from the same engine.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

 private:
  void space(std::string& out) {
    // The repeated empty entries are weights: three draws in seven add nothing, so compact
    // stretches occur next to spaced ones. The line breaks also spread bodies over several lines.
    static const char* const spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += spaces[pick(std::size(spaces))];
  }

  void integer(std::string& out, std::uint64_t value) {
    // Zero has two spellings that must both decode to 0. The coin is tossed only for zero, because
    // && stops at the first false operand.
    out += value == 0 && pick(2) ? "-0" : std::to_string(value);
  }

  // Each character plainly where JSON allows it, or as one of its escapes.
  void string(std::string& out, const std::string& text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
      const auto lead = static_cast<unsigned char>(text[at]);
      // Takes the sequence length from the lead byte: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4.
      // This holds only for valid UTF-8; a stray continuation byte such as 0xA9 would be counted
      // as the start of a pair.
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string character = text.substr(at, length);
      at += length;
      // JSON allows none of these raw inside a string. Everything else, including 0x7F and
      // non-ASCII text, may appear as it is.
      const bool must_escape = lead < 0x20 || lead == '"' || lead == '\\';
      // The position has already moved on, so the single byte just read is at `at - 1`. Longer
      // sequences have no short escape.
      const char* escape = length == 1 ? short_escape(text[at - 1]) : nullptr;
      if (!must_escape && pick(3)) {
        out += character;
      } else if (escape && pick(2)) {
        out += escape;
      } else {
        unicode_escape(out, code_point(character));
      }
    }
    out += '"';
  }

  static const char* short_escape(char c) {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '/':
        return "\\/";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        return nullptr;
    }
  }

  // Decodes one UTF-8 sequence by joining the payload bits of its bytes. For 0xC3 0xA9 that is
  // 0x03 shifted left by 6, or 0x29, which gives 0xE9. The sequence must be complete and valid, as
  // nothing is checked here.
  static char32_t code_point(const std::string& character) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would become negative
    // before the masks and shifts.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]); };
    switch (character.size()) {
      case 1:
        return byte(0);
      case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
               (byte(3) & 0x3F);
    }
  }

  void unicode_escape(std::string& out, char32_t c) {
    const auto unit = [&](unsigned value) {
      // Room for the backslash, the u, four digits and the terminating NUL. Four digits suffice
      // because the values passed in are at most 0xFFFF. The case of the hex digits is chosen anew
      // for each unit.
      char text[7];
      std::snprintf(text, sizeof text, pick(2) ? "\\u%04x" : "\\u%04X", value);
      out += text;
    };
    if (c < 0x10000) {
      unit(c);
    } else {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }

  // Any JSON value, for the members that the decoder skips.
  void value(std::string& out, int depth) {
    // Each container passes on a depth one smaller, and at 0 only scalars are left, so recursion
    // ends. Starting from 3, at most three containers are nested.
    space(out);
    static const char* const scalars[] = {"null",
                                          "true",
                                          "false",
                                          "0",
                                          "-0",
                                          "12",
                                          "-3.25e-7",
                                          "1E+400",
                                          "99999999999999999999999",
                                          R"("")",
                                          R"("text")",
                                          R"("\"\\\/\b\f\n\r\t\u0041\udc00")",
                                          "\"\xFF\xFE\"",
                                          "\"{[,:]}\""};
    const auto kind = depth > 0 ? pick(3) : 0;
    if (kind == 0) {
      out += scalars[pick(std::size(scalars))];
    } else {
      const bool object = kind == 1;
      out += object ? '{' : '[';
      // Up to three entries, possibly none. Both variables share one auto and must have the same
      // type, hence the explicit size_t zero.
      for (auto count = pick(4), i = std::size_t{0}; i < count; ++i) {
        if (i > 0)
          out += ',';
        space(out);
        if (object) {
          // A nested `url` belongs to the skipped value. It must neither set the real field nor
          // count as its duplicate.
          out += pick(2) ? R"("url")" : R"("k")";
          space(out);
          out += ':';
        }
        value(out, depth - 1);
        space(out);
      }
      out += object ? '}' : ']';
    }
    space(out);
  }

  // The only source of randomness, and so the whole state of the generator. A seed repeats its
  // bodies with one standard library, but another may produce different ones, since the algorithms
  // behind uniform_int_distribution and shuffle are left to the implementation.
  std::mt19937_64 random_;
};

TEST(UpdateResponseTest, GeneratedBodiesDecodeToTheirRecordAndSurviveReEncoding) {
  BodyGenerator generator(20240611);
  for (int i = 0; i < 5000; ++i) {
    // The record is drawn first and serves as the expected value, so the test needs no second
    // decoder to compare with.
    const UpdateResponse record = generator.record();
    const std::string body = generator.body(record);
    SCOPED_TRACE(body);
    const auto decoded = shared::decode_update_response(body);
    // Fatal, because the next line dereferences the result. The trace prints the failing body.
    ASSERT_TRUE(decoded.has_value()) << describe(decoded);
    ASSERT_EQ(*decoded, record);

    // The second round writes the decoded url with write_json_string, so the project's own
    // escaping is checked against its decoder, including quotes, control bytes and NUL.
    std::string encoded = R"({"url":)";
    shared::write_json_string(encoded, decoded->url);
    encoded += R"(,"len":)" + std::to_string(decoded->len) + "}";
    const auto redecoded = shared::decode_update_response(encoded);
    ASSERT_TRUE(redecoded.has_value()) << describe(redecoded);
    ASSERT_EQ(*redecoded, record);
  }
}

// Where a decode error points must lie within the body.
void expect_position_within(const std::string& body, const DecodeError& error) {
  ASSERT_GE(error.line, 1u);
  std::size_t line_start = 0;
  // Steps over one newline for each line before the reported one. If they run out, the reported
  // line does not exist. Stopping there is needed, since adding 1 to npos would wrap to 0 and
  // restart the search from the beginning.
  for (std::uint64_t line = 1; line < error.line; ++line) {
    line_start = body.find('\n', line_start);
    ASSERT_NE(line_start, std::string::npos) << error.report();
    ++line_start;
  }
  // On the last line find returns npos, the largest size_t, which min turns into the end of the
  // body. The column may reach the end of the line but not pass it: for `{}` with column 2, 0 + 2
  // is just within 2.
  const auto line_end = std::min(body.find('\n', line_start), body.size());
  EXPECT_LE(line_start + error.column, line_end) << error.report();
}

TEST(UpdateResponseTest, MutatedBodiesFailCleanly) {
  BodyGenerator generator(77);
  // Bytes that are likely to disturb the parser: JSON punctuation, pieces of numbers and escapes,
  // a control byte and fragments of invalid UTF-8. Declared as an array so that sizeof counts its
  // bytes, with 1 taken off below for the terminator.
  static const char special[] = "\"\\{}[],:0-.eEu \n\x01\xFF\xED\xA0";
  for (int i = 0; i < 20000; ++i) {
    std::string body = generator.body(generator.record());
    // One to three changes per body. The check for an empty body is needed because a cut or
    // erasure can leave nothing, and pick must not be called with 0.
    for (auto mutations = 1 + generator.pick(3); mutations > 0 && !body.empty(); --mutations) {
      const auto at = generator.pick(body.size());
      const char byte = generator.pick(2) ? special[generator.pick(sizeof special - 1)]
                                          : static_cast<char>(generator.pick(256));
      // Overwrites, inserts, erases or cuts off at the chosen position. A cut keeps only the bytes
      // before it, so position 0 empties the body.
      switch (generator.pick(4)) {
        case 0:
          body[at] = byte;
          break;
        case 1:
          body.insert(at, 1, byte);
          break;
        case 2:
          body.erase(at, 1);
          break;
        default:
          body.resize(at);
      }
    }
    SCOPED_TRACE(body);
    // Decoding a copy that ends exactly at the allocation's end lets the sanitizer catch any
    // read past the body.
    const std::unique_ptr<char[]> exact(new char[body.size()]);
    std::copy(body.begin(), body.end(), exact.get());
    // The length is passed explicitly, as the copy has no terminating NUL.
    const auto result = shared::decode_update_response(std::string_view(exact.get(), body.size()));
    // A changed body may still be valid, for instance when the change falls in whitespace or a
    // skipped string, so success is not a failure of the test. Errors only need a position within
    // the body and a non-empty report.
    if (!result.has_value()) {
      expect_position_within(body, result.error());
      EXPECT_FALSE(result.error().report().empty());
    }
  }
}

namespace patch_member {

using shared::UpdatePatch;

// Two different values of 40 lowercase hex digits, so that a mix-up of from and sha1 would show.
const std::string from_sha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string to_sha1 = "89abcdef0123456789abcdef0123456789abcdef";
// Has to stay below the two strings it is built from, since globals in one source file are
// initialized in the order of their definitions.
const std::string usable_patch =
    R"({"url":"p","len":5,"from":")" + from_sha1 + R"(","sha1":")" + to_sha1 + R"("})";

// Searches on from behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, because an empty one is found at every position
// and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Whatever a patch member holds, the answer decodes as it would with any other member of the
// same length there: the same url and len, or the same report, position included.
TEST(UpdateResponseTest, APatchMemberChangesNoneOfTheResultsOrReports) {
  // P marks where the member goes: before, between or after the real fields, in bodies that are
  // valid and in others with an error on either side of it.
  const std::string bodies[] = {
      R"body({P,"url":"a","len":1})body",  R"body({"url":"a","len":1,P})body",
      R"body({P,"url":"a","len":-1})body", R"body({"url":1,P,"len":1})body",
      R"body({P,"url":"a"})body",          R"body({"url":"a","url":"b",P})body",
      R"body({"url":"a","len":1,P}x)body", R"body({"url":"a",P,"len":1.5})body",
      R"body({"url":"a",P,"len":1,})body", R"body({P})body",
  };
  // Ranges from a usable patch through unusable ones and values that are not objects to broken
  // JSON. The last two make decoding fail inside the member, so positions there are compared as
  // well.
  const std::string values[] = {
      usable_patch,
      R"body({"url":"p","len":"5"})body",
      R"body({"url":"p","len":5,"from":"x","sha1":"y","format":"bsdiff"})body",
      R"body([1,2,{"a":null}])body",
      R"body(null)body",
      "\"\xFF\"",
      R"body({"url":1e400})body",
      R"body({"url":})body",
      R"body({"url":"p",)body",
  };
  for (const auto& body : bodies) {
    for (const auto& value : values) {
      // Both keys have five letters, so every later byte keeps its column and the two reports can
      // be equal to the last digit.
      const std::string with_patch = replace_all(body, "P", "\"patch\":" + value);
      const std::string with_other = replace_all(body, "P", "\"other\":" + value);
      SCOPED_TRACE(with_patch);
      EXPECT_EQ(describe(shared::decode_update_response(with_patch)),
                describe(shared::decode_update_response(with_other)));
    }
  }
}

TEST(UpdateResponseTest, TakesAPatchItCanUseAndSaysWhyItPassesOverOthers) {
  // What each usable row must yield, whatever its member order, extra members or an explicit
  // `zstd` format.
  const UpdatePatch usable{"p", 5, from_sha1, to_sha1};
  const std::string ids = R"("from":")" + from_sha1 + R"(","sha1":")" + to_sha1 + R"(")";
  // Each row expects either a patch with an empty reason or no patch with a reason. The reasons
  // use the decoder's usual wording behind `patch: `, without line and column. In the last row the
  // text closes one patch and opens another, so the body has two patch members; neither is taken,
  // though each would do alone.
  const struct {
    std::string patch;
    std::optional<UpdatePatch> expected;
    std::string unusable;
  } cases[] = {
      {usable_patch, usable, ""},
      {R"({"sha1":")" + to_sha1 + R"(","from":")" + from_sha1 + R"(","len":5,"url":"p"})", usable,
       ""},
      {R"({"format":"zstd","x":[1,{"y":2}],"url":"p","len":5,)" + ids + "}", usable, ""},
      {R"({"format":"bsdiff","url":"p","len":5,)" + ids + "}", std::nullopt,
       R"(patch: unknown format "bsdiff")"},
      {R"({"format":7,"url":"p","len":5,)" + ids + "}", std::nullopt,
       "patch: invalid type: integer `7`, expected a string"},
      {R"({"url":"p","len":5,"from":")" + from_sha1 + R"("})", std::nullopt,
       "patch: missing field `sha1`"},
      {R"({"len":5,)" + ids + "}", std::nullopt, "patch: missing field `url`"},
      {R"({"url":"p","len":"5",)" + ids + "}", std::nullopt,
       R"(patch: invalid type: string "5", expected u64)"},
      {R"({"url":"p","len":-5,)" + ids + "}", std::nullopt,
       "patch: invalid value: integer `-5`, expected u64"},
      {R"({"url":5,"len":5,)" + ids + "}", std::nullopt,
       "patch: invalid type: integer `5`, expected a string"},
      {R"({"url":"","len":5,)" + ids + "}", std::nullopt, "patch: empty url"},
      {R"({"url":"p","url":"q","len":5,)" + ids + "}", std::nullopt,
       "patch: duplicate field `url`"},
      {"{\"url\":\"\xFF\",\"len\":5," + ids + "}", std::nullopt,
       "patch: invalid unicode code point"},
      {R"({"url":"p","len":5,"from":")" + replace_all(from_sha1, "a", "A") + R"(","sha1":")" +
           to_sha1 + R"("})",
       std::nullopt, "patch: `from` and `sha1` must be 40 lowercase hexadecimal digits"},
      {R"({"url":"p","len":5,"from":"0123","sha1":")" + to_sha1 + R"("})", std::nullopt,
       "patch: `from` and `sha1` must be 40 lowercase hexadecimal digits"},
      {R"(["p",5])", std::nullopt, "patch: not an object"},
      {"null", std::nullopt, "patch: not an object"},
      {usable_patch + R"(,"patch":)" + usable_patch, std::nullopt,
       "the answer has more than one patch member"},
  };
  for (const auto& c : cases) {
    // The outer url and len differ from those of the patch, so a value leaking from one to the
    // other would be noticed.
    const std::string body = R"({"url":"full","len":9,"patch":)" + c.patch + "}";
    SCOPED_TRACE(body);
    const auto result = shared::decode_update_response(body);
    // A patch that cannot be used must not fail the answer: the full url and len still have to be
    // there to fall back on.
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(result->url, "full");
    EXPECT_EQ(result->len, 9u);
    EXPECT_EQ(result->patch, c.expected);
    EXPECT_EQ(result->unusable_patch, c.unusable);
  }
}

TEST(UpdateResponseTest, AnAnswerWithoutAPatchHasNone) {
  // The elements of a braced list must share one type for the loop to deduce it, so the two
  // literals are wrapped in std::string to match the concatenated third. That one spells the key
  // `Patch`, which the exact comparison of keys treats as any other member.
  for (const std::string& body : {std::string(R"({"url":"x","len":7})"), std::string(R"(["x",7])"),
                                  R"({"url":"x","len":7,"Patch":)" + usable_patch + "}"}) {
    SCOPED_TRACE(body);
    const auto result = shared::decode_update_response(body);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (UpdateResponse{"x", 7}));
  }
}

}  // namespace patch_member

}  // namespace
