#pragma once

#include <span>
#include <string_view>

namespace update_server {

/// `update-server rollout ...`: args are those after "rollout". Reports on standard output,
/// errors on standard error; returns the exit status (0 changed, 1 failed, 2 bad usage).
int run_rollout_command(std::span<const std::string_view> args);

}  // namespace update_server
