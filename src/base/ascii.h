#pragma once

#include <algorithm>
#include <string>
#include <string_view>

/// Text as protocols write it, where only ASCII letters have a case and only spaces and tabs
/// surround a value. Inline: the update server reads every request's fields with these.
namespace shared::ascii {

/// The byte in lowercase, where it is an ASCII capital.
constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// The text without the blanks around it: spaces and tabs unless told otherwise. All blanks:
/// nothing, where the text ends.
constexpr std::string_view trim(std::string_view text, std::string_view blanks) {
  while (!text.empty() && blanks.find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  while (!text.empty() && blanks.find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  return text;
}
constexpr std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

/// Whether a and b are the same but for the case of ASCII letters; other bytes must match.
constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

/// The text with its ASCII capitals in lowercase, every other byte as it is.
std::string lowercase(std::string_view text);

}  // namespace shared::ascii
