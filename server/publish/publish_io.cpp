/*
 * Helpers that ask or change the file system, or hash a text, and hand failures back as one line
 * that names the path and the reason.
 */
#include "server/publish/publish_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "base/quoted.h"
#include "base/sha1.h"
#include "base/system.h"

namespace update_server {

using Unexpected = std::unexpected<std::string>;

std::string io_failure(const std::string& what, const shared::IoError& error) {
  return what + ": " + error.reason();
}

std::expected<bool, std::string> is_present(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0)
    return true;
  // ENOTDIR means a parent in the path is no folder, so nothing can be there. A symbolic link
  // whose target is gone gives ENOENT and counts as absent too.
  if (errno == ENOENT || errno == ENOTDIR)
    return false;
  return Unexpected(io_failure(shared::quoted(path), shared::IoError::last_os_error()));
}

std::expected<void, std::string> make_folder(const std::string& path) {
  if (auto made = shared::sys::make_directories(path); !made)
    return Unexpected(io_failure("creating " + shared::quoted(path), made.error()));
  return {};
}

std::string sha1_of_text(const std::string& text) {
  shared::Sha1Digest digest;
  digest.update(std::as_bytes(std::span(text)));
  return std::move(digest).finish();
}

}  // namespace update_server
