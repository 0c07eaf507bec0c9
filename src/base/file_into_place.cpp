/*
 * Builds a file under a temporary name and renames it over the target as the last step, so the
 * target is untouched until the content is complete. write_into_place supplies the writing step to
 * replace_file, which does the clean-up and tells a failed write from a failed rename.
 */
#include "base/file_into_place.h"

#include "base/system.h"

namespace shared {

std::expected<void, IntoPlaceFailure> replace_file(
    const std::string& target, const std::string& temporary,
    const std::function<IoResult<void>(const std::string& temporary)>& make) {
  if (IoResult<void> removed = sys::remove_if_present(temporary); !removed)
    return std::unexpected(IntoPlaceFailure{IntoPlaceStep::Write, std::move(removed.error())});
  if (IoResult<void> made = make(temporary); !made) {
    (void)sys::remove_if_present(temporary);
    return std::unexpected(IntoPlaceFailure{IntoPlaceStep::Write, std::move(made.error())});
  }
  if (IoResult<void> renamed = sys::rename(temporary, target); !renamed) {
    (void)sys::remove_if_present(temporary);
    return std::unexpected(IntoPlaceFailure{IntoPlaceStep::Rename, std::move(renamed.error())});
  }
  return {};
}

std::expected<void, IntoPlaceFailure> write_into_place(const std::string& target,
                                                       const std::string& temporary,
                                                       std::span<const std::byte> bytes,
                                                       mode_t mode) {
  return replace_file(target, temporary, [&](const std::string& path) -> IoResult<void> {
    // Only the owner has access until the bytes are written and the final mode is set.
    IoResult<sys::FileDescriptor> file = sys::create_new(path, 0600);
    if (!file)
      return std::unexpected(std::move(file.error()));
    IoResult<void> written = sys::write_all(*file, bytes);
    // Set through the descriptor, so that the file given the mode is the one written.
    if (written)
      written = sys::set_permissions(*file, mode);
    if (written)
      written = sys::sync(*file);
    // Closed by hand because a destructor could not report a failed close; any error here prevents
    // the rename.
    if (written)
      written = file->close();
    return written;
  });
}

}  // namespace shared
