#pragma once

#include "client_bootstrap/player_messages.h"

namespace client_bootstrap {

/// Shows the native message box with the error icon, waits for the user to dismiss it,
/// then ends the process with the message's exit status.
[[noreturn]] void fail_with_box(const PlayerMessage& message);

}  // namespace client_bootstrap
