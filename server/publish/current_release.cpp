#include "server/publish/current_release.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/quoted.h"
#include "base/sha1.h"
#include "base/small_file.h"
#include "base/system.h"
#include "server/folder/file_into_place.h"
#include "server/folder/release_layout.h"
#include "server/publish/publish_io.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

std::expected<std::string, std::string> signature_folder_in_place(const std::string& root,
                                                                  const std::string& os) {
  const std::string path = root + "/" + current_release_path(os) + ".minisig";
  auto text = shared::read_small_file(path, small_file_limit);
  if (!text && text.error().kind() == shared::ErrorKind::NotFound)
    return signature_folder(std::nullopt);
  if (!text)
    return Unexpected(io_failure("the signature in place", text.error()));
  return signature_folder(sha1_of_text(*text));
}

}  // namespace

std::expected<std::optional<CurrentRelease>, std::string> read_current(const std::string& root,
                                                                       const std::string& os) {
  const std::string path = root + "/" + current_release_path(os);
  auto file = shared::sys::open_read(path);
  if (!file && file.error().kind() == shared::ErrorKind::NotFound)
    return std::nullopt;
  if (!file)
    return Unexpected(io_failure("the launcher in place", file.error()));
  auto bytes = shared::MappedFile::map(*file);
  if (!bytes)
    return Unexpected(io_failure("the launcher in place", bytes.error()));
  auto folder = signature_folder_in_place(root, os);
  if (!folder)
    return Unexpected(folder.error());
  shared::Sha1Digest digest;
  digest.update(bytes->bytes());
  return CurrentRelease{std::move(digest).finish(), std::move(*folder), std::move(*bytes)};
}

std::expected<void, std::string> keep_as_previous(const std::string& root, const std::string& os,
                                                  const CurrentRelease& current) {
  const std::string folder = root + "/" + previous_folder(os);
  if (auto made = make_folder(folder); !made)
    return made;
  const std::string path = folder + "/" + current.sha1;
  if (shared::sys::exists(path)) {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
      return Unexpected(
          io_failure("touching " + shared::quoted(path), shared::IoError::last_os_error()));
    return {};
  }
  return write_into_place(path, current.bytes.bytes(), 0755);
}

}  // namespace update_server
