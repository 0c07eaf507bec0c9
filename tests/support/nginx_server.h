#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace test_support {

/// The text with every occurrence of each key of replacements replaced by its value.
std::string replace_all(std::string text, const std::map<std::string, std::string>& replacements);

/// Debian's nginx in one process of its own, with its configuration, logs and temporary files
/// in a folder of its own.
class NginxServer {
 public:
  /// Serving a folder's files over plain HTTP on a free loopback port. Starts it and waits
  /// until it listens. Throws when it does not get there.
  explicit NginxServer(const std::string& root);
  /// With server blocks of the caller's (a piece of the http context), one of which listens
  /// on ready_port of 127.0.0.1. Starts it and waits until that port listens; throws if not.
  NginxServer(const std::string& servers, std::uint16_t ready_port);
  /// Stops it and waits for its end.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;
  std::string access_log() const;

 private:
  bool start(const std::string& servers);

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
