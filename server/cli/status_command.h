#pragma once

#include <span>
#include <string_view>

namespace update_server {

/// `update-server status ...`: args are those after "status". Shows what the folder serves
/// on standard output, errors on standard error; returns the exit status (0 shown, 1 failed,
/// 2 bad usage).
int run_status_command(std::span<const std::string_view> args);

}  // namespace update_server
