#pragma once

#include <cstddef>
#include <string>

#include "shared/io_error.h"
#include "shared/system.h"

namespace shared {

/// The size of each read of `sha1`: a few reads for a large file, and memory that does not grow
/// with it.
inline constexpr std::size_t sha1_read_size = 64 << 10;

/// Reads the file from its current position to its end in reads of sha1_read_size bytes and
/// returns the SHA-1 of the bytes as 40 lowercase hex digits. Stops at the first short read;
/// an interrupted read is an error.
[[nodiscard]] IoResult<std::string> sha1(const sys::FileDescriptor& file);

}  // namespace shared
