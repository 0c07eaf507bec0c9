#pragma once

#include "shared/update/update_failure.h"

namespace client_bootstrap {

/// The whole life of the bootstrap process; ends it with status 0 or a fatal failure.
[[noreturn]] void main(int argc, char** argv);

/// Shows the player the failure of the update procedure and ends the process: the one place
/// where a failure becomes what the player sees (player_messages.h). The failure, and the lock
/// it may hold, lasts until the process ends.
[[noreturn]] void report_failure(shared::UpdateFailure failure);

}  // namespace client_bootstrap
