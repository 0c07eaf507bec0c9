#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "base/quoted.h"

namespace shared {

/// Why a body was rejected, and where: line from 1, column (bytes) from 0.
struct DecodeError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  /// `Error("<quoted message>", line: L, column: C)`.
  std::string report() const;

  bool operator==(const DecodeError&) const = default;
};

namespace json {

// The grammar's error messages.
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline bool is_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The first byte at or after p that ends a run of plain string bytes: a double quote, a
// backslash or a control byte; end when there is none. Eight bytes at a time where it can.
static_assert(std::endian::native == std::endian::little, "the byte scan reads words LSB first");
[[gnu::always_inline]] inline const char* find_string_special(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  // A byte's high bit is set where it is below n; a borrow can only flag bytes above a true
  // match, so the lowest flag is exact.
  const auto below = [](std::uint64_t word, std::uint64_t n) {
    return (word - ones * n) & ~word & high_bits;
  };
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t flags =
        below(word ^ (ones * '"'), 1) | below(word ^ (ones * '\\'), 1) | below(word, 0x20);
    if (flags != 0)
      return p + (std::countr_zero(flags) >> 3);
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
    ++p;
  return p;
}

// What a string's unescaped text must satisfy. Strings that are skipped need only be
// well-formed; the others must be valid UTF-8, surrogate escapes in pairs.
enum class StringRules { Syntax, Text };

// Sinks for the unescaped text of a string, given piece by piece.
struct DiscardText {
  void operator()(std::string_view) {}
};

struct CopyText {
  std::string& out;
  void operator()(std::string_view piece) { out += piece; }
};

// A number literal's value: an integer that fits u64 (-0 counts as 0), a negative one that
// fits i64, or else the nearest double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

/// How an error names the number it found: "integer `5`", "floating point `0.5`".
std::string found_text(const Number& number);

/// A strict JSON scanner over one complete body: reads or skips the grammar's values at its
/// position and records the first error, with the place it marks. A document's schema reads
/// its members over it. Every read returns false once it has failed.
class Scanner {
 public:
  explicit Scanner(std::string_view body)
      : begin_(body.data()), end_(body.data() + body.size()), p_(begin_) {}

  /// The first failure's message, line and column.
  DecodeError error() const;
  /// The first failure's message alone.
  const std::string& message() const { return message_; }

 protected:
  // Records the failure, whose offset `at` marks (the bytes before it); false, for returning.
  [[gnu::cold, gnu::noinline]] bool fail(std::string_view message, const char* at);
  // Fails just past the byte at p_, or at the end of the body when there is none.
  [[gnu::cold]] bool fail_past_byte(const char* message);
  // Errors of the content first finish the enclosing object or array: its closing bracket,
  // when it comes next, is read.
  bool fail_closing(std::string_view message, char closing);
  // Reads the value at p_ whole, as far as it is read at all, and fails with the invalid-type
  // error that names it; a malformed value fails with its syntax error instead.
  bool fail_invalid_type(std::string_view expected);

  [[gnu::always_inline]] void skip_whitespace() {
    while (p_ != end_ && is_whitespace(*p_))
      ++p_;
  }

  [[gnu::always_inline]] bool read_colon() {
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofObject, end_);
    if (*p_ != ':')
      return fail_past_byte(kExpectedColon);
    ++p_;
    return true;
  }
  // A string value, whose type error expects "a string".
  bool read_string_value(std::string& text);
  // An unsigned integer value that fits 64 bits, whose type error expects "u64".
  bool read_u64(std::uint64_t& value);
  // A value that is not kept: checked for well-formedness only, to any depth, with the open
  // brackets on a stack of their own rather than the call stack.
  bool skip_value();

  // After the opening quote, through the closing quote; the unescaped text goes to sink.
  template <StringRules rules, typename Sink>
  [[gnu::always_inline]] bool read_string(Sink&& sink) {
    bool valid_utf8 = true;
    while (true) {
      const char* run = p_;
      p_ = find_string_special(p_, end_);
      if constexpr (rules == StringRules::Text) {
        // Escapes always give whole characters, so checking each run between them on its
        // own checks the whole unescaped text.
        const std::string_view piece(run, static_cast<std::size_t>(p_ - run));
        valid_utf8 = valid_utf8 && is_valid_utf8(piece);
        sink(piece);
      }
      if (p_ == end_)
        return fail(kEofString, end_);
      if (*p_ == '"') {
        ++p_;
        if (!valid_utf8)
          return fail(kInvalidCodePoint, p_);
        return true;
      }
      if (*p_ != '\\')
        return fail_past_byte(kControlCharacter);
      ++p_;
      if (!read_escape<rules>(sink))
        return false;
    }
  }

  const char* const begin_;
  const char* const end_;
  const char* p_;

 private:
  // At the literal's first letter, which the caller has seen.
  bool read_literal(std::string_view word);
  // A number that is read for its value; one too large for a double fails with "number out
  // of range" past its last byte. Its exponent is read into a signed 32-bit value: where a
  // digit would overflow that, the number is out of range just past that digit when the
  // exponent is positive and the significand not zero, and otherwise a zero of its sign.
  bool read_number(Number& number);

  // After a backslash.
  template <StringRules rules, typename Sink>
  [[gnu::always_inline]] bool read_escape(Sink& sink) {
    if (p_ == end_)
      return fail(kEofString, end_);
    const char letter = *p_++;
    const char* replacement = nullptr;
    switch (letter) {
      case '"':
        replacement = "\"";
        break;
      case '\\':
        replacement = "\\";
        break;
      case '/':
        replacement = "/";
        break;
      case 'b':
        replacement = "\b";
        break;
      case 'f':
        replacement = "\f";
        break;
      case 'n':
        replacement = "\n";
        break;
      case 'r':
        replacement = "\r";
        break;
      case 't':
        replacement = "\t";
        break;
      case 'u':
        return read_unicode_escape<rules>(sink);
      default:
        return fail(kInvalidEscape, p_);
    }
    if constexpr (rules == StringRules::Text)
      sink(std::string_view(replacement, 1));
    return true;
  }

  // After a backslash and u.
  template <StringRules rules, typename Sink>
  bool read_unicode_escape(Sink& sink) {
    char16_t unit = 0;
    if (!read_hex_escape(unit))
      return false;
    if constexpr (rules == StringRules::Syntax) {
      return true;
    } else {
      char32_t code_point = 0;
      if (!complete_code_point(unit, code_point))
        return false;
      char utf8[4];
      sink(std::string_view(utf8, encode_utf8(code_point, utf8)));
      return true;
    }
  }

  // The four hexadecimal digits of a \u escape.
  bool read_hex_escape(char16_t& unit);
  // The code point of an escaped unit: a high surrogate must be followed at once by the
  // escape of a low one.
  bool complete_code_point(char16_t unit, char32_t& code_point);
  static std::size_t encode_utf8(char32_t code_point, char* out);
  // At a "-" or digit, through the literal's last byte. A literal cut off by the end of the
  // body fails with cut_off.
  bool scan_number(const char* cut_off, bool& integral);
  // One token of a skipped value: a whole scalar or empty array or object, or else an opening
  // bracket, whose elements follow.
  bool skip_token(bool& opened);
  // The bracket at p_: an empty array or object is a whole token; any other stays open, an
  // object's first key read.
  bool open_bracket(char close, const char* eof_message, bool& opened);
  // After a complete value: closes the brackets that end with it, up to a comma after which
  // another element follows, or until none is open.
  bool close_brackets(bool& element_follows);
  // A key of a skipped object and its colon.
  bool skip_key();

  std::string open_brackets_;
  std::string message_;
  const char* failed_at_ = nullptr;
};

}  // namespace json
}  // namespace shared
