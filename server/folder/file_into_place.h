#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace update_server {

/// Writes bytes to a new file beside target (".<name>.new", created new and never through a
/// link), syncs it and renames it over target: a reader of target finds the old file or the
/// whole new one, and a failure leaves no temporary file. The file gets exactly the mode.
[[nodiscard]] std::expected<void, std::string> write_into_place(const std::string& target,
                                                                std::span<const std::byte> bytes,
                                                                mode_t mode);

/// The temporary name beside target that write_into_place uses: ".<name>.new".
std::string temporary_beside(const std::string& target);

}  // namespace update_server
