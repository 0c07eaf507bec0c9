#pragma once

#include <string>

#include "base/io_error.h"

namespace platform {

/// Copies the regular file at from to the new file to: its contents and permission bits,
/// as a copy-on-write clone where the volume supports one. Fails when anything is at to
/// already, a symbolic link included, which is never followed.
[[nodiscard]] shared::IoResult<void> clone_file(const std::string& from, const std::string& to);

}  // namespace platform
