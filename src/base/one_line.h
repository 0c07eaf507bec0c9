#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace shared {

/// The text on one line, to be read back unambiguously, and safe to show on a terminal or in a
/// log viewer: a line feed as "\n", a backslash as "\\", every other control byte as "\x" and
/// two uppercase hexadecimal digits, and so each byte of the characters that control a line or
/// its direction though they are not ASCII: the C1 controls (U+0080 to U+009F), the line and
/// paragraph separators (U+2028, U+2029) and the bidirectional marks, embeddings, overrides
/// and isolates (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
/// A line that would be longer than limit bytes is cut, between characters, to end in
/// "... (cut, <N> bytes in all)" within limit (of at least 44 bytes), N being the text's own
/// size.
std::string one_line(std::string_view text,
                     std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace shared
