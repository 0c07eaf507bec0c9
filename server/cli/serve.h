#pragma once

#include "server/cli/server_options.h"

namespace update_server {

/// Serves the release folder on the options' ports until a stop signal (SIGINT, SIGTERM);
/// returns the exit status: 0 stopped, 1 could not start or a serving thread stayed busy.
int serve(const ServerOptions& options);

}  // namespace update_server
