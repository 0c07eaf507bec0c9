#pragma once

#include <expected>
#include <string>

#include "base/system.h"

namespace update_server {

struct ListeningSocket {
  shared::sys::FileDescriptor socket;  // non-blocking
  int port = 0;
};

/// The address as a URL writes it: an IPv6 address in brackets.
std::string url_host(const std::string& address);

/// Listens on the address and port (0: any free port), with room for a burst of clients to
/// wait for accept.
[[nodiscard]] std::expected<ListeningSocket, std::string> listen_on(const std::string& address,
                                                                    int port);

}  // namespace update_server
