#pragma once

#include <string>

#include "base/log.h"

namespace platform {

/// The syslog socket's path, where the system's log daemon (journald, rsyslog) reads.
inline constexpr const char* syslog_socket_path = "/dev/log";

/// A sink that sends each record as one syslog datagram, in the form syslog(3) gives it
/// ("<priority>Mmm dd hh:mm:ss ident[pid]: target: text"), to the datagram socket at
/// socket_path, facility user. The target and text are written with shared::one_line, so that
/// nothing the network sent (a URL, an error page's reason) can start a record of its own, and
/// cut to a size every log daemon takes: a record is never lost for its length.
shared::log::Sink syslog_sink(std::string socket_path, std::string ident);

}  // namespace platform
