#pragma once

#include <cstddef>
#include <string>

#include "base/io_error.h"

namespace shared {

/// The whole text of a file that is expected to be small: a signature, a key. A file longer
/// than limit bytes is refused with InvalidData rather than read on.
[[nodiscard]] IoResult<std::string> read_small_file(const std::string& path, std::size_t limit);

}  // namespace shared
