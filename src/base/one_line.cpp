#include "base/one_line.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace shared {
namespace {

// The length of the UTF-8 sequence that starts at text's first byte as far as it is there:
// the lead and the continuation bytes after it. A stray byte is a piece of its own.
std::size_t sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::size_t taken = 1;
  while (taken < std::min(length, text.size()) &&
         (static_cast<unsigned char>(text[taken]) & 0xC0) == 0x80)
    ++taken;
  return taken;
}

// Whether a whole UTF-8 sequence is one of the characters that are written escaped.
bool is_escaped_character(std::string_view sequence) {
  if (sequence.size() == 2)
    return sequence[0] == '\xC2' && static_cast<unsigned char>(sequence[1]) <= 0x9F;
  if (sequence.size() != 3 || sequence[0] != '\xE2')
    return false;
  const auto second = static_cast<unsigned char>(sequence[1]);
  const auto third = static_cast<unsigned char>(sequence[2]);
  if (second == 0x80)
    return third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE);
  return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

void append_escaped(std::string& line, std::string_view bytes) {
  for (const char c : bytes) {
    std::array<char, 5> escaped{};
    std::snprintf(escaped.data(), escaped.size(), "\\x%02X", static_cast<unsigned char>(c));
    line += escaped.data();
  }
}

// The next piece of the line: one byte or one character, in its written form. Returns how
// many bytes of text it took.
std::size_t append_piece(std::string& line, std::string_view text) {
  const char c = text[0];
  const auto byte = static_cast<unsigned char>(c);
  if (c == '\n') {
    line += "\\n";
  } else if (c == '\\') {
    line += "\\\\";
  } else if (byte < 0x20 || byte == 0x7f) {
    append_escaped(line, text.substr(0, 1));
  } else if (byte >= 0x80) {
    const std::string_view sequence = text.substr(0, sequence_length(text));
    if (is_escaped_character(sequence))
      append_escaped(line, sequence);
    else
      line += sequence;
    return sequence.size();
  } else {
    line += c;
  }
  return 1;
}

}  // namespace

std::string one_line(std::string_view text, std::size_t limit) {
  // Room for the marker with the largest count a size_t can hold.
  constexpr std::size_t marker_room = 44;
  std::string line;
  line.reserve(std::min(text.size(), limit));
  std::size_t fitting = 0;  // the longest line so far, ending between pieces, that leaves it
  for (std::size_t at = 0; at < text.size();) {
    at += append_piece(line, text.substr(at));
    if (line.size() > limit) {
      line.resize(fitting);
      return line + "... (cut, " + std::to_string(text.size()) + " bytes in all)";
    }
    if (line.size() + marker_room <= limit)
      fitting = line.size();
  }
  return line;
}

}  // namespace shared
