// macOS: sendfile(2), whose length argument returns what was sent even when it fails.
#include "platform/file_send.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <expected>

namespace platform {

shared::IoResult<std::size_t> send_file(int socket, int file, std::uint64_t offset,
                                        std::size_t length) {
  off_t sent = static_cast<off_t>(length);
  const int result = ::sendfile(file, socket, static_cast<off_t>(offset), &sent, nullptr, 0);
  // A full socket buffer or a signal may come after part of the piece went out.
  if (result == 0 || ((errno == EAGAIN || errno == EINTR) && sent > 0))
    return static_cast<std::size_t>(sent);
  return std::unexpected(shared::IoError::last_os_error());
}

}  // namespace platform
