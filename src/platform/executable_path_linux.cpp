/*
 * Reads the /proc/self/exe link, doubling the buffer until the path fits.
 */
#include <unistd.h>

#include <vector>

#include "platform/executable_path.h"

namespace platform {

shared::IoResult<std::string> executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
      return std::unexpected(shared::IoError::last_os_error());
    // readlink cuts a long path without an error, so a count of 4096 in the first buffer may be a
    // cut path.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
