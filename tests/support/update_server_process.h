#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

/// A certificate authority and a localhost certificate signed by it (make-localhost-pki).
struct LocalhostPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

/// Makes a fresh LocalhostPki in dir.
LocalhostPki make_localhost_pki(const std::string& dir);

/// The reference update server, run as a child process on loopback.
class UpdateServerProcess {
 public:
  struct Options {
    std::string folder;
    std::string cert_file;
    std::string key_file;
    int https_port = 0;  // 0: any free port
    int http_port = 0;
    std::vector<std::string> extra_args{};
    /// A program and its arguments that run the server ("/usr/bin/taskset", "-c", "0").
    std::vector<std::string> run_under{};
    /// The host of the URLs the server says it listens on (--bind, in brackets for IPv6).
    std::string listen_host = "127.0.0.1";
  };

  /// Starts the server and waits until both ports listen; throws if it does not get there.
  explicit UpdateServerProcess(const Options& options);
  ~UpdateServerProcess();
  UpdateServerProcess(const UpdateServerProcess&) = delete;
  UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }

  /// The per-request log lines, once there are at least count of them (or after a timeout).
  std::vector<std::string> request_lines(std::size_t count,
                                         std::chrono::seconds timeout = std::chrono::seconds(10));

  /// Takes in what the server has logged so far without waiting: a test that sends many
  /// requests calls it now and then, so that the server never waits on a full pipe.
  void read_pending();

  /// The server's own lines so far ("update-server: ..."), its start's among them.
  std::vector<std::string> server_lines() const;

  /// Stops the server where it is (SIGSTOP), so that what clients send meanwhile waits for it
  /// all at once; resume lets it go on.
  void suspend();
  void resume();

  /// Ends the server at once (SIGKILL), as a crash would, and waits for its end.
  void kill();

  /// Stops the server with SIGTERM and returns its exit status (-1 when killed, or when it
  /// was stopped before).
  int stop();

 private:
  bool read_some(std::chrono::milliseconds timeout);
  std::vector<std::string> lines() const;

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::string stderr_text_;
  int https_port_ = 0;
  int http_port_ = 0;
};

}  // namespace test_support
