#pragma once

#include <string>
#include <string_view>

namespace shared {

/// Appends text as a JSON string: quotes, backslashes and control bytes escaped, every other
/// byte (the slash, 0x7F and non-ASCII UTF-8 included) copied unchanged.
void write_json_string(std::string& out, std::string_view text);

}  // namespace shared
