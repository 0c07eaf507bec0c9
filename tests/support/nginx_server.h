#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace test_support {

/// Debian's nginx serving a folder's files over plain HTTP on a free loopback port, in one
/// process of its own, with its configuration, logs and temporary files in a folder of its own.
class NginxServer {
 public:
  /// Starts it and waits until it listens. Throws when it does not get there.
  explicit NginxServer(const std::string& root);
  /// Stops it and waits for its end.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;

 private:
  bool start(const std::string& root);

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
