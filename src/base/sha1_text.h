#pragma once

#include <string_view>

namespace shared {

/// Whether text has the form of a SHA-1 as this program writes it: 40 lowercase hex digits.
bool is_sha1_text(std::string_view text);

}  // namespace shared
