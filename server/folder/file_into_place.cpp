#include "server/folder/file_into_place.h"

#include <filesystem>

#include "base/file_into_place.h"
#include "base/quoted.h"

namespace update_server {

std::string temporary_beside(const std::string& target) {
  const std::filesystem::path path(target);
  return path.parent_path() / ("." + path.filename().string() + ".new");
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
