/*
 * Gives each role its metrics label; the switch has no default, so compilers can warn of an
 * unhandled role, and a value outside the enum reads "kept".
 */
#include "server/metrics/folder_state.h"

namespace update_server {

std::string_view role_name(ReleaseRole role) {
  switch (role) {
    case ReleaseRole::RollingOut:
      return "rolling_out";
    case ReleaseRole::InPlace:
      return "in_place";
    case ReleaseRole::Stable:
      return "stable";
    case ReleaseRole::Held:
      return "held";
    case ReleaseRole::Kept:
      return "kept";
  }
  return "kept";
}

}  // namespace update_server
