// Linux: sendfile(2), file to socket.
#include "platform/file_send.h"

#include <sys/sendfile.h>

#include <cerrno>
#include <expected>

namespace platform {

shared::IoResult<std::size_t> send_file(int socket, int file, std::uint64_t offset,
                                        std::size_t length) {
  auto position = static_cast<off_t>(offset);
  // The kernel advances position, not the file's own offset. A short count is a success; the
  // caller continues from offset plus the result.
  const ssize_t sent = ::sendfile(socket, file, &position, length);
  if (sent < 0)
    return std::unexpected(shared::IoError::last_os_error());
  return static_cast<std::size_t>(sent);
}

}  // namespace platform
