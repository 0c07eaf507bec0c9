#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

/// A syslog daemon's socket of the test's own: a datagram socket bound at a path, whose
/// datagrams the test reads. Removed when it goes.
class SyslogSocket {
 public:
  /// Throws when it cannot bind.
  explicit SyslogSocket(std::string path);
  ~SyslogSocket();
  SyslogSocket(const SyslogSocket&) = delete;
  SyslogSocket& operator=(const SyslogSocket&) = delete;

  const std::string& path() const { return path_; }
  /// The datagrams that have come since the last call, in order, without waiting.
  std::vector<std::string> take_records();

 private:
  std::string path_;
  int fd_ = -1;
};

/// The record text of a datagram "<pri>Mmm dd hh:mm:ss ident[pid]: text", checking its form:
/// the priority, the ident and the process id; none when the datagram is not of that form.
struct SyslogRecord {
  int priority = 0;
  std::string ident;
  long pid = 0;
  std::string text;
};
std::optional<SyslogRecord> parse_syslog_record(const std::string& datagram);

/// Whether run_with_syslog can work here: Linux, with the right to make a mount namespace
/// (root, as CI has). Where it cannot, the tests that read the program's syslog records skip.
bool syslog_capture_available();

/// Runs program like run_process, in a mount namespace of its own in which /dev/log is the
/// socket, so that the program's syslog records reach the test and not the machine's log.
/// options.argv0 must be unset. Needs root, as CI has.
ProcessResult run_with_syslog(const SyslogSocket& socket, const std::string& program,
                              ProcessOptions options);

}  // namespace test_support
