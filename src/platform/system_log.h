#pragma once

#include "base/log.h"

namespace platform {

/// The system's log as the sink of the program's records: syslog on Linux, the unified log on
/// macOS, under the program's name. Records never wait on the log, and one that cannot be
/// written is dropped.
shared::log::Sink system_log();

}  // namespace platform
