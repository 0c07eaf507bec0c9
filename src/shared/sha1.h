#pragma once

#include <string>

#include "shared/io_error.h"
#include "shared/system.h"

namespace shared {

/// Reads the file from its current position to its end through one 1024-byte buffer and
/// returns the SHA-1 of the bytes as 40 lowercase hex digits. Stops at the first short read.
[[nodiscard]] IoResult<std::string> sha1(const sys::FileDescriptor& file);

}  // namespace shared
