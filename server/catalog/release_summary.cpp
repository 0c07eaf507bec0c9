#include "server/catalog/release_summary.h"

#include <filesystem>
#include <string_view>

namespace update_server {
namespace {

// The platforms the bootstrap is built for, as its checks name them.
constexpr std::string_view platforms[] = {"macos", "linux"};

std::string launcher_line(ReleaseCatalog& catalog, std::string_view os, bool& found_any) {
  const std::string place = std::string(os) + "/launcher";
  const auto release = catalog.find_release(os, "launcher");
  if (!release)
    return std::string(os) + ": cannot read " + place + ": " + release.error().text;
  if (!*release)
    return std::string(os) + ": no release (no file " + place + ")";
  found_any = true;
  std::error_code error;
  const bool signed_beside =
      std::filesystem::is_regular_file(catalog.folder().root() + "/" + place + ".minisig", error);
  return std::string(os) + ": " + place + ", " + std::to_string((*release)->len) + " bytes, " +
         (signed_beside ? "with" : "without") + " " + place + ".minisig";
}

}  // namespace

std::vector<std::string> release_summary(ReleaseCatalog& catalog) {
  std::vector<std::string> lines;
  bool found_any = false;
  for (const std::string_view os : platforms)
    lines.push_back(launcher_line(catalog, os, found_any));
  if (!found_any) {
    std::string warning =
        "warning: no release for any platform: every check will be answered "
        "\"no update\"; a launcher belongs at <folder>/<os>/launcher";
    std::error_code error;
    if (std::filesystem::exists(catalog.folder().root() + "/launcher", error))
      warning += " (this folder holds a launcher of its own: is it a platform's folder?)";
    lines.push_back(std::move(warning));
  }
  return lines;
}

}  // namespace update_server
