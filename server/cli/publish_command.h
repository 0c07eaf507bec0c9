#pragma once

#include <span>
#include <string_view>

namespace update_server {

/// `update-server publish ...`: args are those after "publish". Reports on standard output,
/// errors on standard error; returns the exit status (0 published, 1 failed, 2 bad usage).
int run_publish_command(std::span<const std::string_view> args);

/// `update-server prune ...`: args are those after "prune"; reports and status as publish.
int run_prune_command(std::span<const std::string_view> args);

}  // namespace update_server
