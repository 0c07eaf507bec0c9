/*
 * Stands in for the system's log socket so that a test can read what a program logs. SyslogSocket
 * binds a datagram socket at a path, and run_with_syslog starts the program through unshare and a
 * shell script that mounts a small /dev whose "log" links to that path. Afterwards take_records
 * drains the socket and parse_syslog_record splits each datagram into its fields. The socket must
 * exist before the program runs, and the records wait in it until they are taken.
 */
#include "support/syslog_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace test_support {
namespace {

// Builds a /dev of a few devices and the socket as "log" in the folder given first, puts it in
// the place of /dev (the namespace's mounts are private: the machine's /dev is not touched),
// and runs the rest of the arguments.
constexpr const char* namespace_script = R"(set -e
dev=$1; log=$2; shift 2
tools=/usr/sbin:/usr/bin:/sbin:/bin
for name in null zero full random urandom; do
  : > "$dev/$name"
  PATH=$tools mount --bind "/dev/$name" "$dev/$name"
done
PATH=$tools ln -s /proc/self/fd "$dev/fd"
PATH=$tools ln -s "$log" "$dev/log"
PATH=$tools mount --rbind "$dev" /dev
exec "$@"
)";

}  // namespace

SyslogSocket::SyslogSocket(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused as well, to leave room for the closing zero: where sun_path has 108
  // bytes, as on Linux, a path may have 107.
  if (path_.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + path_);
  // copy adds no closing zero; it comes from the zeroed address.
  path_.copy(address.sun_path, path_.size());
  fd_ = close_on_exec(::socket(AF_UNIX, SOCK_DGRAM, 0));
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind a datagram socket at " + path_);
}

SyslogSocket::~SyslogSocket() {
  if (fd_ >= 0)
    ::close(fd_);
  ::unlink(path_.c_str());
}

// Each recv takes one whole datagram, so records are not joined or split; one beyond the buffer's
// 131072 bytes would be cut. An empty queue, like an error other than an interruption, ends the
// loop.
std::vector<std::string> SyslogSocket::take_records() {
  std::vector<std::string> records;
  std::string buffer(1 << 17, '\0');
  for (;;) {
    const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EINTR)
        continue;
      return records;
    }
    records.emplace_back(buffer.data(), static_cast<std::size_t>(size));
  }
}

// The whole datagram has to match, so a trailing newline already gives nullopt. "<14>Jan  2
// 03:04:05 prog[7]: hi" yields priority 14, ident "prog", pid 7 and text "hi"; the month is
// captured but not used.
std::optional<SyslogRecord> parse_syslog_record(const std::string& datagram) {
  static const std::regex form(
      R"(<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3]\d \d\d:\d\d:\d\d )"
      R"(([^\[ ]+)\[(\d+)\]: ([^\n]*))");
  std::smatch match;
  if (!std::regex_match(datagram, match, form))
    return std::nullopt;
  return SyslogRecord{std::stoi(match[1]), match[3], std::stol(match[4]), match[5]};
}

// Tries it out by running "true" in a new mount namespace, once per process; later calls return
// the stored answer.
bool syslog_capture_available() {
  static const bool available = [] {
    ProcessOptions options;
    options.args = {"--mount", "true"};
    return std::filesystem::exists("/usr/bin/unshare") &&
           run_process("/usr/bin/unshare", options).exit_status == 0;
  }();
  return available;
}

ProcessResult run_with_syslog(const SyslogSocket& socket, const std::string& program,
                              ProcessOptions options) {
  // It would rename unshare, the process started here, and not the program.
  if (options.argv0)
    throw std::logic_error("run_with_syslog cannot set argv[0]");
  const TempDir dev;
  // After -c and the script, "sh" becomes $0, the folder $1 and the socket $2. The script shifts
  // those two away, so "$@" is the program with its own arguments.
  std::vector<std::string> args = {"--mount", "--",       "/bin/sh",     "-c",   namespace_script,
                                   "sh",      dev.path(), socket.path(), program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  return run_process("/usr/bin/unshare", options);
}

}  // namespace test_support
