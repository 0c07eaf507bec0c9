#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace shared {

/// The bytes of standard base64 text with its padding, or nothing when the text is not the
/// one canonical encoding of some bytes: any character outside the alphabet (whitespace
/// included), missing or misplaced padding, or set bits after the last byte all reject it.
[[nodiscard]] std::optional<std::vector<std::byte>> decode_base64(std::string_view text);

}  // namespace shared
