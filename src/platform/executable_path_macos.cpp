// The running program's path on macOS, as the dynamic loader recorded it at exec.
#include "platform/executable_path.h"

#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#include <expected>

namespace platform {

shared::IoResult<std::string> executable_path() {
  // Asked with too small a buffer, the call fails and stores the size it needs, NUL included.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) {
    return std::unexpected(
        shared::IoError::custom(shared::ErrorKind::Other, "_NSGetExecutablePath gave no path"));
  }
  path.resize(std::strlen(path.c_str()));
  return path;
}

}  // namespace platform
