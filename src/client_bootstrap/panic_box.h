#pragma once

namespace client_bootstrap {

/// Installs the process-wide fatal-error hook: every later fatal failure, on any thread,
/// becomes a message box naming the thread, the message and the failure point, then exit -1.
void setup_panic_box();

}  // namespace client_bootstrap
