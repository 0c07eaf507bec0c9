#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

/// Debian's tinyproxy, run as a child on a free loopback port with its configuration and log in
/// a temporary folder of its own. It only ever connects to localhost and 127.0.0.1, from
/// 127.0.0.1, so nothing it carries leaves the machine.
class Tinyproxy {
 public:
  struct Options {
    /// Refuses every request (403), CONNECT included, instead of carrying it.
    bool refuse_all = false;
    /// Asks for these credentials (basic authentication) before it carries anything.
    std::optional<std::string> user = std::nullopt;
    std::optional<std::string> password = std::nullopt;
  };

  /// Starts the proxy and waits until it listens; throws if it does not get there.
  explicit Tinyproxy(const Options& options);
  Tinyproxy() : Tinyproxy(Options{}) {}
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string url() const;
  /// The request lines the proxy has received, in order: "CONNECT localhost:28443 HTTP/1.1".
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
