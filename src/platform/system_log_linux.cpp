// The system log on Linux: syslog datagrams to the log daemon's socket.
#include "platform/system_log_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/bogus_restrict_warning.h"
#include "base/one_line.h"
#include "base/system.h"
#include "platform/system_log.h"

namespace platform {
namespace {

using shared::log::Level;

constexpr int facility_user = 1 << 3;

// The most bytes of a record's target and text as written. Longer ones are cut, so that every
// daemon takes the record whole: rsyslog's default limit is 8 KiB a message, and a datagram
// larger than the socket allows would be lost altogether. The header adds under 100 bytes.
constexpr std::size_t target_limit = 256;
constexpr std::size_t text_limit = 7424;

int severity(Level level) {
  switch (level) {
    case Level::Error:
      return 3;
    case Level::Warn:
      return 4;
    case Level::Info:
      return 6;
    case Level::Debug:
    case Level::Trace:
      return 7;
  }
  return 7;
}

// "Mmm dd hh:mm:ss", local time, as syslog(3) stamps its records.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  if (::localtime_r(&now, &local) != nullptr)
    std::strftime(text, sizeof text, "%b %e %T", &local);
  return text;
}

// The socket to the log daemon, connected when first needed and again after the daemon has
// gone away (a restart of journald, say).
class SyslogConnection {
 public:
  SyslogConnection(std::string socket_path, std::string ident)
      : socket_path_(std::move(socket_path)), ident_(std::move(ident)) {}

  void send(Level level, std::string_view target, std::string_view text) {
    BOGUS_RESTRICT_WARNING_OFF
    const std::string datagram = "<" + std::to_string(facility_user | severity(level)) + ">" +
                                 timestamp() + " " + ident_ + "[" + std::to_string(::getpid()) +
                                 "]: " + shared::one_line(target, target_limit) + ": " +
                                 shared::one_line(text, text_limit);
    BOGUS_RESTRICT_WARNING_ON
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!socket_.valid() && !connect())
        return;
      // A full queue at the daemon drops the record: logging never holds the program up.
      if (::send(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >=
              0 ||
          errno == EAGAIN || errno == EMSGSIZE) {
        return;
      }
      socket_ = {};
    }
  }

 private:
  bool connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof address.sun_path)
      return false;
    socket_path_.copy(address.sun_path, socket_path_.size());
    shared::sys::FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid() ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    socket_ = std::move(socket);
    return true;
  }

  std::string socket_path_;
  std::string ident_;
  std::mutex mutex_;
  shared::sys::FileDescriptor socket_;
};

}  // namespace

shared::log::Sink syslog_sink(std::string socket_path, std::string ident) {
  auto connection = std::make_shared<SyslogConnection>(std::move(socket_path), std::move(ident));
  return [connection](Level level, std::string_view target, std::string_view text) {
    connection->send(level, target, text);
  };
}

shared::log::Sink system_log() {
  return syslog_sink(syslog_socket_path, "client_bootstrap");
}

}  // namespace platform
