#pragma once

#include <string>

namespace update_server {

/// The two ends of a client connection.
struct Peer {
  std::string remote_ip;
  int remote_port = -1;
  std::string local_ip;
  int local_port = -1;
};

}  // namespace update_server
