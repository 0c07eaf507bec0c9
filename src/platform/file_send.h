#pragma once

#include <cstddef>
#include <cstdint>

#include "base/io_error.h"

namespace platform {

/// Sends up to length bytes of the file, from offset, to the connected stream socket, inside
/// the kernel. Returns how many it sent (0 at the file's end); a non-blocking socket whose
/// buffer is full gives WouldBlock.
[[nodiscard]] shared::IoResult<std::size_t> send_file(int socket, int file, std::uint64_t offset,
                                                      std::size_t length);

}  // namespace platform
