/*
 * Finds and removes the temporary files a download leaves beside its target, by appending each
 * suffix to the target's path. Both functions walk the same list, so a suffix added there is both
 * looked for and removed.
 */
#include "shared/update/download_leftovers.h"

#include <string_view>

#include "base/log.h"
#include "base/quoted.h"
#include "base/system.h"

namespace shared {
namespace {

// The names that release_download and patch_install give their temporary files.
constexpr std::string_view suffixes[] = {".patch", ".download"};

}  // namespace

bool has_download_leftovers(const std::string& target) {
  for (const std::string_view suffix : suffixes) {
    if (sys::entry_present(target + std::string(suffix)))
      return true;
  }
  return false;
}

void remove_download_leftovers(const std::string& target) {
  for (const std::string_view suffix : suffixes) {
    const std::string path = target + std::string(suffix);
    // A failure does not end the loop, so the other file is still tried.
    if (IoResult<void> removed = sys::remove_if_present(path); !removed) {
      log::error("shared", "Error removing the leftover " + shared::quoted(path) + ": " +
                               removed.error().describe());
    }
  }
}

}  // namespace shared
