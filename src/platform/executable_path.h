#pragma once

#include <string>

#include "base/io_error.h"

namespace platform {

/// The path of the running program image as the system reports it; links are not resolved.
[[nodiscard]] shared::IoResult<std::string> executable_path();

}  // namespace platform
