#pragma once

#include <string>
#include <string_view>

namespace shared {

/// The quoted form of a text, as error descriptions show texts: in double quotes, with
/// \" \' \\ \t \n \r escaped, other control, unprintable and grapheme-extending characters
/// as \u{hex}. Bytes that are not valid UTF-8 are written as \xHH (uppercase hex).
std::string quoted(std::string_view text);
/// The same, appended to out.
void append_quoted(std::string& out, std::string_view text);

/// The text with every invalid UTF-8 sequence replaced by U+FFFD, as paths are displayed.
std::string lossy_utf8(std::string_view bytes);

/// Whether the bytes are valid UTF-8 text.
bool is_valid_utf8(std::string_view bytes);

}  // namespace shared
