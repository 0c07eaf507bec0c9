#pragma once

#include <string>
#include <string_view>

/// Text as protocols write it, where only ASCII letters have a case and only spaces and tabs
/// surround a value.
namespace shared::ascii {

/// The text without the blanks around it: spaces and tabs unless told otherwise.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

/// Whether a and b are the same but for the case of ASCII letters; other bytes must match.
bool equal_ignoring_case(std::string_view a, std::string_view b);

/// The text with its ASCII capitals in lowercase, every other byte as it is.
std::string lowercase(std::string_view text);

}  // namespace shared::ascii
