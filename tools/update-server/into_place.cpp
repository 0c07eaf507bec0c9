/*
 * Writes bytes to a hidden file beside the target and renames it over the target last, so that a
 * write broken off halfway leaves the old content under the target's name.
 */
#include "into_place.h"

#include <filesystem>

#include "shared/quoted.h"
#include "shared/system.h"

namespace update_server {

std::expected<void, std::string> write_into_place(const std::string& target,
                                                  std::span<const std::byte> bytes, mode_t mode) {
  const std::filesystem::path path(target);
  const std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".new"));
  auto file = shared::sys::open_write(temporary, mode);
  // Carries the first error through the chain: once it holds one, each later step is skipped and
  // the cleanup below runs.
  shared::IoResult<void> written =
      file ? shared::sys::write_all(*file, bytes) : std::unexpected(file.error());
  if (written)
    written = shared::sys::sync(*file);
  if (written)
    written = file->close();
  if (written)
    written = shared::sys::rename(temporary, target);
  if (!written) {
    (void)shared::sys::remove_file(temporary);
    return std::unexpected("writing " + shared::quoted(target) + ": " + written.error().describe());
  }
  return {};
}

}  // namespace update_server
