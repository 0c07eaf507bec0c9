#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace shared::minisign {

/// When a signature was made, in seconds since 1970, as minisign's default trusted comment
/// tells it: "timestamp:<decimal digits>" at the comment's start, followed by a tab or by
/// nothing. None for any other comment, such as a signer's own text.
std::optional<std::uint64_t> signing_time(std::string_view trusted_comment);

}  // namespace shared::minisign
