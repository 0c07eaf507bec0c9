#pragma once

#include <string>

#include "shared/log.h"

namespace platform {

/// The syslog socket's path, where the system's log daemon (journald, rsyslog) reads.
inline constexpr const char* syslog_socket_path = "/dev/log";

/// A sink that sends each record as one syslog datagram, in the form syslog(3) gives it
/// ("<priority>Mmm dd hh:mm:ss ident[pid]: target: text"), to the datagram socket at
/// socket_path, facility user. Line feeds and other control bytes of the text are written as
/// "\n" or "\xNN", so that every record is one line.
shared::log::Sink syslog_sink(std::string socket_path, std::string ident);

}  // namespace platform
