#pragma once

#include <chrono>

namespace client_bootstrap {

/// How long a hand-off run waits before it acts (BOOTSTRAP_HANDOFF_WAIT_MS), so that whoever
/// started it can end first. Compiled into each program with its built-in settings.
std::chrono::milliseconds handoff_wait();

}  // namespace client_bootstrap
