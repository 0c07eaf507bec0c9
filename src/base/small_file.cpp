/*
 * Collects a file in pieces of up to 4096 bytes until a read returns 0, retrying interrupted
 * reads; the descriptor closes itself on each way out.
 */
#include "base/small_file.h"

#include <array>
#include <span>

#include "base/system.h"

namespace shared {

IoResult<std::string> read_small_file(const std::string& path, std::size_t limit) {
  IoResult<sys::FileDescriptor> file = sys::open_read(path);
  if (!file)
    return std::unexpected(std::move(file.error()));
  std::string text;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    const IoResult<std::size_t> count = sys::read(*file, buffer);
    if (!count) {
      if (count.error().kind() == ErrorKind::Interrupted)
        continue;
      return std::unexpected(count.error());
    }
    if (*count == 0)
      return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *count);
    // Checked after the append, so text can briefly pass limit by up to one buffer; exactly limit
    // bytes are accepted.
    if (text.size() > limit) {
      return std::unexpected(IoError::custom(ErrorKind::InvalidData,
                                             "longer than " + std::to_string(limit) + " bytes"));
    }
  }
}

}  // namespace shared
