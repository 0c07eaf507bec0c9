#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/io_error.h"
#include "base/system.h"

namespace shared {

/// Where the file, read through its descriptor from its start, first differs from bytes: the
/// offset of the first byte that differs, or of the end of the shorter of the two. Nothing when
/// the file holds exactly bytes.
[[nodiscard]] IoResult<std::optional<std::uint64_t>> first_difference(
    const sys::FileDescriptor& file, std::span<const std::byte> bytes);

}  // namespace shared
