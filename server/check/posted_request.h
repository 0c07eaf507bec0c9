#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "wire/update_request.h"

namespace update_server {

/// Reads the body of an update check under the strict JSON grammar: one object with exactly
/// the members a client writes, each of its type. A rejection's reason is one line of text.
[[nodiscard]] std::expected<shared::UpdateRequest, std::string> parse_posted_request(
    std::string_view body);

}  // namespace update_server
