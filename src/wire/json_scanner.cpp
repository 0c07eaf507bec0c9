#include "wire/json_scanner.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <double-conversion/string-to-double.h>

#include "base/shortest_decimal.h"

namespace shared {

std::string DecodeError::report() const {
  return "Error(" + quoted(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

namespace json {
namespace {

constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedU64 = "u64";

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// An integral literal's value where it fits: u64 (-0 as 0), else a negative i64.
bool integer_of(std::string_view literal, Number& number) {
  const bool negative = literal.front() == '-';
  std::uint64_t magnitude = 0;
  const auto digits = literal.substr(negative ? 1 : 0);
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (parsed.ec != std::errc{})
    return false;
  if (!negative || magnitude == 0) {
    number = magnitude;
    return true;
  }
  constexpr auto most_negative = std::uint64_t{1} << 63;
  if (magnitude > most_negative)
    return false;
  number = static_cast<std::int64_t>(0 - magnitude);
  return true;
}

// The grammar reads an exponent digit by digit into a signed 32-bit value and stops at the
// digit that would take it past 2147483647: the offset in the literal just past that digit,
// or npos where the exponent fits or there is none.
std::size_t exponent_overflow_end(std::string_view literal) {
  std::size_t at = literal.find_first_of("eE");
  if (at == std::string_view::npos)
    return at;
  ++at;
  if (literal[at] == '+' || literal[at] == '-')
    ++at;
  constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();
  for (std::int32_t exponent = 0; at != literal.size(); ++at) {
    const int digit = literal[at] - '0';
    if (exponent > (largest - digit) / 10)
      return at + 1;
    exponent = exponent * 10 + digit;
  }
  return std::string_view::npos;
}

// Whether a literal whose exponent overflows is a zero rather than out of range: its
// exponent is negative, or every digit before the exponent is 0.
bool overflowing_exponent_gives_zero(std::string_view literal) {
  const std::size_t exponent = literal.find_first_of("eE");
  return literal[exponent + 1] == '-' ||
         literal.substr(0, exponent).find_first_of("123456789") == std::string_view::npos;
}

}  // namespace

std::string found_text(const Number& number) {
  if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number))
    return "integer `" + std::to_string(*unsigned_value) + "`";
  if (const auto* signed_value = std::get_if<std::int64_t>(&number))
    return "integer `" + std::to_string(*signed_value) + "`";
  return "floating point `" + shortest_decimal(std::get<double>(number)) + "`";
}

DecodeError Scanner::error() const {
  const auto offset = static_cast<std::size_t>(failed_at_ - begin_);
  const std::string_view before(begin_, offset);
  const auto line_feeds = std::ranges::count(before, '\n');
  const auto last_line_feed = before.rfind('\n');
  const auto column =
      last_line_feed == std::string_view::npos ? offset : offset - last_line_feed - 1;
  return DecodeError{message_, static_cast<std::uint64_t>(line_feeds) + 1, column};
}

bool Scanner::fail(std::string_view message, const char* at) {
  message_ = message;
  failed_at_ = at;
  return false;
}

bool Scanner::fail_past_byte(const char* message) {
  return fail(message, p_ == end_ ? end_ : p_ + 1);
}

bool Scanner::fail_closing(std::string_view message, char closing) {
  skip_whitespace();
  if (p_ != end_ && *p_ == closing)
    ++p_;
  return fail(message, p_);
}

bool Scanner::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (*p_) {
    case 'n':
      if (!read_literal("null"))
        return false;
      return fail("invalid type: null, expected " + std::string(expected), p_);
    case 't':
      if (!read_literal("true"))
        return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false"))
        return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string text;
      if (!read_string<StringRules::Text>(CopyText{text}))
        return false;
      found = "string " + quoted(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (*p_ != '-' && !is_digit(*p_))
        return fail_past_byte(kExpectedValue);
      Number number;
      if (!read_number(number))
        return false;
      found = found_text(number);
    }
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected), p_);
}

bool Scanner::read_string_value(std::string& text) {
  skip_whitespace();
  if (p_ == end_)
    return fail(kEofValue, end_);
  if (*p_ != '"')
    return fail_invalid_type(kExpectedString);
  ++p_;
  return read_string<StringRules::Text>(CopyText{text});
}

bool Scanner::read_u64(std::uint64_t& value) {
  skip_whitespace();
  if (p_ == end_)
    return fail(kEofValue, end_);
  if (*p_ != '-' && !is_digit(*p_))
    return fail_invalid_type(kExpectedU64);
  Number number;
  if (!read_number(number))
    return false;
  if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number)) {
    value = *unsigned_value;
    return true;
  }
  const char* kind =
      std::holds_alternative<std::int64_t>(number) ? "invalid value: " : "invalid type: ";
  return fail(kind + found_text(number) + ", expected " + std::string(kExpectedU64), p_);
}

[[gnu::always_inline]] inline bool Scanner::read_literal(std::string_view word) {
  ++p_;
  for (const char letter : word.substr(1)) {
    if (p_ == end_)
      return fail(kEofValue, end_);
    if (*p_++ != letter)
      return fail(kExpectedIdent, p_);
  }
  return true;
}

bool Scanner::read_hex_escape(char16_t& unit) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail(kEofString, end_);
  }
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(p_[i]);
    if (digit < 0)
      return fail(kInvalidEscape, p_ + i + 1);
    unit = static_cast<char16_t>((unit << 4) | digit);
  }
  p_ += 4;
  return true;
}

bool Scanner::complete_code_point(char16_t unit, char32_t& code_point) {
  code_point = unit;
  if (unit >= 0xDC00 && unit <= 0xDFFF)
    return fail(kLoneSurrogate, p_);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_)
        return fail(kEofString, end_);
      if (*p_++ != expected)
        return fail(kUnexpectedEndOfHexEscape, p_);
    }
    char16_t low = 0;
    if (!read_hex_escape(low))
      return false;
    if (low < 0xDC00 || low > 0xDFFF)
      return fail(kLoneSurrogate, p_);
    code_point = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
  }
  return true;
}

std::size_t Scanner::encode_utf8(char32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

[[gnu::always_inline]] inline bool Scanner::scan_number(const char* cut_off, bool& integral) {
  if (*p_ == '-')
    ++p_;
  if (p_ == end_)
    return fail(cut_off, end_);
  const char lead = *p_++;
  if (lead == '0') {
    if (p_ != end_ && is_digit(*p_))
      return fail_past_byte(kInvalidNumber);
  } else if (is_digit(lead)) {
    while (p_ != end_ && is_digit(*p_))
      ++p_;
  } else {
    return fail(kInvalidNumber, p_);
  }
  integral = true;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_)
      return fail(cut_off, end_);
    if (!is_digit(*p_))
      return fail_past_byte(kInvalidNumber);
    while (p_ != end_ && is_digit(*p_))
      ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
      ++p_;
    if (p_ == end_)
      return fail(cut_off, end_);
    if (!is_digit(*p_++))
      return fail(kInvalidNumber, p_);
    while (p_ != end_ && is_digit(*p_))
      ++p_;
  }
  return true;
}

// The url, the len or the whole body.
bool Scanner::read_number(Number& number) {
  const char* start = p_;
  bool integral = false;
  if (!scan_number(kEofValue, integral))
    return false;
  const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
  if (integral && integer_of(literal, number))
    return true;
  if (const std::size_t end = exponent_overflow_end(literal); end != std::string_view::npos) {
    // Past the digit that overflows nothing more counts, unless the number is a zero.
    if (!overflowing_exponent_gives_zero(literal))
      return fail(kNumberOutOfRange, start + end);
    number = literal.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  // The nearest double, correctly rounded; one too small for any nonzero double reads as a
  // zero of its sign, and only one too large for any finite double is refused.
  static const double_conversion::StringToDoubleConverter reader(
      double_conversion::StringToDoubleConverter::NO_FLAGS, 0.0, 0.0, nullptr, nullptr);
  int read = 0;
  const double value =
      reader.StringToDouble(literal.data(), static_cast<int>(literal.size()), &read);
  if (std::isinf(value))
    return fail(kNumberOutOfRange, p_);
  number = value;
  return true;
}

[[gnu::always_inline]] inline bool Scanner::skip_token(bool& opened) {
  skip_whitespace();
  if (p_ == end_)
    return fail(kEofValue, end_);
  switch (*p_) {
    case '"':
      ++p_;
      return read_string<StringRules::Syntax>(DiscardText{});
    case 't':
      return read_literal("true");
    case 'f':
      return read_literal("false");
    case 'n':
      return read_literal("null");
    case '[':
      return open_bracket(']', kEofList, opened);
    case '{':
      return open_bracket('}', kEofObject, opened);
    default: {
      if (*p_ != '-' && !is_digit(*p_))
        return fail_past_byte(kExpectedValue);
      bool integral = false;
      return scan_number(kInvalidNumber, integral);
    }
  }
}

[[gnu::always_inline]] inline bool Scanner::skip_key() {
  skip_whitespace();
  if (p_ == end_)
    return fail(kEofObject, end_);
  if (*p_ != '"')
    return fail_past_byte(kKeyMustBeString);
  ++p_;
  return read_string<StringRules::Syntax>(DiscardText{}) && read_colon();
}

[[gnu::always_inline]] inline bool Scanner::open_bracket(char close, const char* eof_message,
                                                         bool& opened) {
  const char open = *p_;
  ++p_;
  skip_whitespace();
  if (p_ == end_)
    return fail(eof_message, end_);
  if (*p_ == close) {
    ++p_;
    return true;
  }
  open_brackets_.push_back(open);
  opened = true;
  return open == '[' || skip_key();
}

[[gnu::always_inline]] inline bool Scanner::close_brackets(bool& element_follows) {
  while (true) {
    if (open_brackets_.empty())
      return true;
    const bool in_array = open_brackets_.back() == '[';
    skip_whitespace();
    if (p_ == end_)
      return fail(in_array ? kEofList : kEofObject, end_);
    if (*p_ == ',') {
      ++p_;
      element_follows = true;
      return in_array || skip_key();
    }
    if (*p_ != (in_array ? ']' : '}'))
      return fail_past_byte(in_array ? kExpectedListEnd : kExpectedObjectEnd);
    ++p_;
    open_brackets_.pop_back();
  }
}

bool Scanner::skip_value() {
  open_brackets_.clear();
  while (true) {
    bool opened = false;
    if (!skip_token(opened))
      return false;
    if (opened)
      continue;
    bool element_follows = false;
    if (!close_brackets(element_follows))
      return false;
    if (!element_follows)
      return true;
  }
}

}  // namespace json
}  // namespace shared
