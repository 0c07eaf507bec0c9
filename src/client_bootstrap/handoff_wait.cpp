#include "client_bootstrap/handoff_wait.h"

#include "build_settings.h"

namespace client_bootstrap {

std::chrono::milliseconds handoff_wait() {
  return std::chrono::milliseconds(shared::build_settings::handoff_wait_ms);
}

}  // namespace client_bootstrap
