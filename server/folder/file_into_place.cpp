/*
 * Writes a file through a temporary one beside it, leaving the steps to shared::write_into_place
 * and adding the target's name to its error.
 */
#include "server/folder/file_into_place.h"

#include <filesystem>

#include "base/bogus_restrict_warning.h"
#include "base/file_into_place.h"
#include "base/quoted.h"

namespace update_server {

// "linux/launcher" gives "linux/.launcher.new": in the same folder, since a rename cannot cross
// file systems.
std::string temporary_beside(const std::string& target) {
  const std::filesystem::path path(target);
  BOGUS_RESTRICT_WARNING_OFF
  return path.parent_path() / ("." + path.filename().string() + ".new");
  BOGUS_RESTRICT_WARNING_ON
}

std::expected<void, std::string> write_into_place(const std::string& target,
                                                  std::span<const std::byte> bytes, mode_t mode) {
  if (auto written = shared::write_into_place(target, temporary_beside(target), bytes, mode);
      !written)
    return std::unexpected("writing " + shared::quoted(target) + ": " +
                           written.error().error.reason());
  return {};
}

}  // namespace update_server
