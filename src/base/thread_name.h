#pragma once

#include <optional>
#include <string>

namespace shared {

/// Names the calling thread for failure reports. The main thread is "main" without this.
void set_thread_name(std::string name);

/// The calling thread's name, or none for a thread that was never named.
std::optional<std::string> thread_name();

}  // namespace shared
