#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace test_support {

/// The text with each key of replacements replaced by its value, everywhere.
std::string replace_all(std::string text, const std::map<std::string, std::string>& replacements);

/// Debian's nginx, run in the foreground as one process, with a piece of http-context
/// configuration, its logs and its temporary files in dir.
class NginxProcess {
 public:
  /// Starts nginx and waits until ready_port accepts connections; throws if it does not.
  NginxProcess(const std::string& dir, const std::string& http_config, int ready_port);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  std::string access_log() const;
  std::string error_log() const;

 private:
  void stop();

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace test_support
