#include "shared/update/update_response.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <variant>

#include <double-conversion/string-to-double.h>

#include "base/quoted.h"
#include "base/sha1_text.h"
#include "base/shortest_decimal.h"

namespace shared {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

constexpr std::string_view kExpectedResponse = "struct UpdateResponse";
constexpr std::string_view kExpectedUrl = "a string";
constexpr std::string_view kExpectedLen = "u64";
constexpr std::string_view kExpectedElements = "struct UpdateResponse with 2 elements";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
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

// Enough of a key's unescaped text to tell the known keys from every other key.
class KeyName {
 public:
  void operator()(std::string_view piece) {
    if (size_ < sizeof start_)
      std::memcpy(start_ + size_, piece.data(), std::min(sizeof start_ - size_, piece.size()));
    size_ += piece.size();
  }
  bool is(std::string_view name) const {
    return size_ == name.size() && std::string_view(start_, size_) == name;
  }

 private:
  char start_[6] = {};
  std::size_t size_ = 0;
};

// A number literal's value: an integer that fits u64 (-0 counts as 0), a negative one that
// fits i64, or else the nearest double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

std::string found_text(const Number& number) {
  if (const auto* unsigned_value = std::get_if<std::uint64_t>(&number))
    return "integer `" + std::to_string(*unsigned_value) + "`";
  if (const auto* signed_value = std::get_if<std::int64_t>(&number))
    return "integer `" + std::to_string(*signed_value) + "`";
  return "floating point `" + shortest_decimal(std::get<double>(number)) + "`";
}

class Decoder {
 public:
  explicit Decoder(std::string_view body)
      : begin_(body.data()), end_(body.data() + body.size()), p_(begin_) {}

  std::expected<UpdateResponse, DecodeError> decode() {
    UpdateResponse response;
    if (!read_response(response))
      return std::unexpected(error());
    return response;
  }

 private:
  // Records the failure, whose offset `at` marks (the bytes before it); false, for returning.
  [[gnu::cold, gnu::noinline]] bool fail(std::string_view message, const char* at) {
    message_ = message;
    failed_at_ = at;
    return false;
  }
  // Fails just past the byte at p_, or at the end of the body when there is none.
  [[gnu::cold]] bool fail_past_byte(const char* message) {
    return fail(message, p_ == end_ ? end_ : p_ + 1);
  }
  // Errors of the content first finish the enclosing object or array: its closing bracket,
  // when it comes next, is read.
  bool fail_closing(std::string_view message, char closing) {
    skip_whitespace();
    if (p_ != end_ && *p_ == closing)
      ++p_;
    return fail(message, p_);
  }

  DecodeError error() const {
    const auto offset = static_cast<std::size_t>(failed_at_ - begin_);
    const std::string_view before(begin_, offset);
    const auto line_feeds = std::ranges::count(before, '\n');
    const auto last_line_feed = before.rfind('\n');
    const auto column =
        last_line_feed == std::string_view::npos ? offset : offset - last_line_feed - 1;
    return DecodeError{message_, static_cast<std::uint64_t>(line_feeds) + 1, column};
  }

  [[gnu::always_inline]] void skip_whitespace() {
    while (p_ != end_ && is_whitespace(*p_))
      ++p_;
  }

  bool read_response(UpdateResponse& response) {
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofValue, end_);
    bool read = false;
    if (*p_ == '{') {
      ++p_;
      read = read_object(response);
    } else if (*p_ == '[') {
      ++p_;
      read = read_array(response);
    } else {
      read = fail_invalid_type(kExpectedResponse);
    }
    if (!read)
      return false;
    skip_whitespace();
    if (p_ != end_)
      return fail_past_byte(kTrailingCharacters);
    return true;
  }

  // After the "{".
  bool read_object(UpdateResponse& response) {
    bool have_url = false;
    bool have_len = false;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (p_ == end_)
        return fail(kEofObject, end_);
      if (*p_ == '}')
        break;
      if (!first) {
        if (*p_ != ',')
          return fail_past_byte(kExpectedObjectEnd);
        ++p_;
        skip_whitespace();
        if (p_ == end_)
          return fail(kEofValue, end_);
        if (*p_ == '}')
          return fail_past_byte(kTrailingComma);
      }
      if (*p_ != '"')
        return fail_past_byte(kKeyMustBeString);
      ++p_;
      KeyName key;
      if (!read_string<StringRules::Text>(key))
        return false;
      if (key.is("url")) {
        if (have_url)
          return fail_closing("duplicate field `url`", '}');
        have_url = true;
        if (!read_colon() || !read_url(response.url))
          return false;
      } else if (key.is("len")) {
        if (have_len)
          return fail_closing("duplicate field `len`", '}');
        have_len = true;
        if (!read_colon() || !read_len(response.len))
          return false;
      } else if (key.is("patch")) {
        if (!read_colon())
          return false;
        skip_whitespace();
        const char* start = p_;
        if (!skip_value())
          return false;
        // Well-formed, as any member must be; what it holds never fails the answer.
        take_patch(response, std::string_view(start, static_cast<std::size_t>(p_ - start)));
      } else if (!read_colon() || !skip_value()) {
        return false;
      }
    }
    ++p_;
    if (!have_url)
      return fail("missing field `url`", p_);
    if (!have_len)
      return fail("missing field `len`", p_);
    return true;
  }

  void take_patch(UpdateResponse& response, std::string_view member) {
    if (!response.patch && response.unusable_patch.empty()) {
      auto patch = Decoder(member).decode_patch();
      if (patch)
        response.patch = std::move(*patch);
      else
        response.unusable_patch = std::move(patch.error());
      return;
    }
    response.patch.reset();
    response.unusable_patch = "the answer has more than one patch member";
  }

 public:
  // A patch member, already known to be well-formed JSON; the error says why it is unusable.
  std::expected<UpdatePatch, std::string> decode_patch() {
    UpdatePatch patch;
    if (!read_patch(patch))
      return std::unexpected("patch: " + message_);
    return patch;
  }

 private:
  // Which members of a patch have been read.
  struct PatchFields {
    bool url = false, len = false, from = false, sha1 = false, format = false;
    std::string format_name;
  };

  bool read_patch(UpdatePatch& patch) {
    if (*p_ != '{')
      return fail("not an object", p_);
    ++p_;
    PatchFields fields;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (*p_ == '}')
        break;
      if (!first) {
        ++p_;  // the comma: the member has been checked for its syntax already
        skip_whitespace();
      }
      ++p_;  // the key's opening quote
      KeyName key;
      if (!read_string<StringRules::Text>(key) || !read_colon() ||
          !read_patch_member(key, patch, fields))
        return false;
    }
    return check_patch(patch, fields);
  }

  bool read_patch_member(const KeyName& key, UpdatePatch& patch, PatchFields& fields) {
    const auto first_time = [&](bool& seen, const char* name) {
      if (seen)
        return fail("duplicate field `" + std::string(name) + "`", p_);
      seen = true;
      return true;
    };
    if (key.is("url"))
      return first_time(fields.url, "url") && read_url(patch.url);
    if (key.is("len"))
      return first_time(fields.len, "len") && read_len(patch.len);
    if (key.is("from"))
      return first_time(fields.from, "from") && read_url(patch.from);
    if (key.is("sha1"))
      return first_time(fields.sha1, "sha1") && read_url(patch.sha1);
    if (key.is("format"))
      return first_time(fields.format, "format") && read_url(fields.format_name);
    return skip_value();
  }

  bool check_patch(const UpdatePatch& patch, const PatchFields& fields) {
    for (const auto& [seen, name] :
         {std::pair{fields.url, "url"}, std::pair{fields.len, "len"},
          std::pair{fields.from, "from"}, std::pair{fields.sha1, "sha1"}}) {
      if (!seen)
        return fail("missing field `" + std::string(name) + "`", p_);
    }
    if (fields.format && fields.format_name != "zstd")
      return fail("unknown format " + quoted(fields.format_name), p_);
    if (patch.url.empty())
      return fail("empty url", p_);
    if (!is_sha1_text(patch.from) || !is_sha1_text(patch.sha1))
      return fail("`from` and `sha1` must be 40 lowercase hexadecimal digits", p_);
    return true;
  }

  static bool is_sha1(std::string_view text) {
    return text.size() == 40 &&
           std::ranges::all_of(text, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
  }

  // After the "[": the url, then the len.
  bool read_array(UpdateResponse& response) {
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofList, end_);
    if (*p_ == ']')
      return fail_closing(invalid_length(0), ']');
    if (!read_url(response.url))
      return false;

    skip_whitespace();
    if (p_ == end_)
      return fail(kEofList, end_);
    if (*p_ == ']')
      return fail_closing(invalid_length(1), ']');
    if (*p_ != ',')
      return fail_past_byte(kExpectedListEnd);
    ++p_;
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofValue, end_);
    if (*p_ == ']')
      return fail_past_byte(kTrailingComma);
    if (!read_len(response.len))
      return false;

    skip_whitespace();
    if (p_ == end_)
      return fail(kEofList, end_);
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    if (*p_ == ',') {
      ++p_;
      skip_whitespace();
      if (p_ != end_ && *p_ == ']')
        return fail_past_byte(kTrailingComma);
    }
    return fail_past_byte(kTrailingCharacters);
  }

  static std::string invalid_length(int count) {
    return "invalid length " + std::to_string(count) + ", expected " +
           std::string(kExpectedElements);
  }

  bool read_colon() {
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofObject, end_);
    if (*p_ != ':')
      return fail_past_byte(kExpectedColon);
    ++p_;
    return true;
  }

  bool read_url(std::string& url) {
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofValue, end_);
    if (*p_ != '"')
      return fail_invalid_type(kExpectedUrl);
    ++p_;
    return read_string<StringRules::Text>(CopyText{url});
  }

  bool read_len(std::uint64_t& len) {
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofValue, end_);
    if (*p_ != '-' && !is_digit(*p_))
      return fail_invalid_type(kExpectedLen);
    Number number;
    if (!read_number(number))
      return false;
    if (const auto* value = std::get_if<std::uint64_t>(&number)) {
      len = *value;
      return true;
    }
    const char* kind =
        std::holds_alternative<std::int64_t>(number) ? "invalid value: " : "invalid type: ";
    return fail(kind + found_text(number) + ", expected " + std::string(kExpectedLen), p_);
  }

  // Reads the value at p_ whole, as far as it is read at all, and fails with the invalid-type
  // error that names it; a malformed value fails with its syntax error instead.
  bool fail_invalid_type(std::string_view expected) {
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

  // At the literal's first letter, which the caller has seen.
  [[gnu::always_inline]] bool read_literal(std::string_view word) {
    ++p_;
    for (const char letter : word.substr(1)) {
      if (p_ == end_)
        return fail(kEofValue, end_);
      if (*p_++ != letter)
        return fail(kExpectedIdent, p_);
    }
    return true;
  }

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
      char32_t code_point = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF)
        return fail(kLoneSurrogate, p_);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate must be followed at once by the escape of a low one.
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
      char utf8[4];
      sink(std::string_view(utf8, encode_utf8(code_point, utf8)));
      return true;
    }
  }

  // The four hexadecimal digits of a \u escape.
  bool read_hex_escape(char16_t& unit) {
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

  static std::size_t encode_utf8(char32_t code_point, char* out) {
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

  // At a "-" or digit, through the literal's last byte. A literal cut off by the end of the
  // body fails with cut_off.
  [[gnu::always_inline]] bool scan_number(const char* cut_off, bool& integral) {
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

  // A number that is read for its value: the url, the len or the whole body.
  bool read_number(Number& number) {
    const char* start = p_;
    bool integral = false;
    if (!scan_number(kEofValue, integral))
      return false;
    const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
    if (integral) {
      const bool negative = literal.front() == '-';
      std::uint64_t magnitude = 0;
      const auto digits = literal.substr(negative ? 1 : 0);
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      constexpr auto most_negative = std::uint64_t{1} << 63;
      if (parsed.ec == std::errc{}) {
        if (!negative || magnitude == 0) {
          number = magnitude;
          return true;
        }
        if (magnitude <= most_negative) {
          number = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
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

  // A member's value that is not kept: checked for well-formedness only, to any depth, with
  // the open brackets on a stack of their own rather than the call stack.
  bool skip_value() {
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

  // One token of a skipped value: a whole scalar or empty array or object, or else an opening
  // bracket, whose elements follow.
  [[gnu::always_inline]] bool skip_token(bool& opened) {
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

  // The bracket at p_: an empty array or object is a whole token; any other stays open, an
  // object's first key read.
  [[gnu::always_inline]] bool open_bracket(char close, const char* eof_message, bool& opened) {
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

  // After a complete value: closes the brackets that end with it, up to a comma after which
  // another element follows, or until none is open.
  [[gnu::always_inline]] bool close_brackets(bool& element_follows) {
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

  // A key of a skipped object and its colon.
  [[gnu::always_inline]] bool skip_key() {
    skip_whitespace();
    if (p_ == end_)
      return fail(kEofObject, end_);
    if (*p_ != '"')
      return fail_past_byte(kKeyMustBeString);
    ++p_;
    return read_string<StringRules::Syntax>(DiscardText{}) && read_colon();
  }

  const char* const begin_;
  const char* const end_;
  const char* p_;
  std::string open_brackets_;
  std::string message_;
  const char* failed_at_ = nullptr;
};

}  // namespace

std::string DecodeError::report() const {
  return "Error(" + quoted(message) + ", line: " + std::to_string(line) +
         ", column: " + std::to_string(column) + ")";
}

std::expected<UpdateResponse, DecodeError> decode_update_response(std::string_view body) {
  return Decoder(body).decode();
}

}  // namespace shared
