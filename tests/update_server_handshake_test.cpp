// The update server's order of work in a turn: the first step of a TLS handshake (key exchange
// and signature) costs as much as many answers, so a request that is ready is answered before
// the handshakes that became ready beside it. Seen from the clients through the arrival times
// the kernel stamps on what the server sent (SO_TIMESTAMPNS), in the order the server sent it.
// And the key-exchange groups its handshakes use.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

using test_support::TempDir;
using test_support::UpdateServerProcess;

struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* tls) const { SSL_free(tls); }
};

/// A connected loopback socket whose reads give up after a minute, stamped with each arrival.
/// What it sends goes out at once, not held back until the server acknowledges what went
/// before: bytes sent while the server is stopped all arrive before it goes on.
int connect_stamped(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{60, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = test_support::loopback_address(static_cast<std::uint16_t>(port));
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

/// When the first bytes now waiting on the socket arrived, without taking them (0: none came).
std::chrono::nanoseconds first_arrival(int socket) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, MSG_PEEK) != 1)
    return {};
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
      return std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    }
  }
  return {};
}

/// The first bytes of a TLS handshake from a client, as OpenSSL makes them.
std::string client_hello(SSL_CTX* context) {
  std::unique_ptr<SSL, SslFree> tls(SSL_new(context));
  BIO* incoming = BIO_new(BIO_s_mem());
  BIO* outgoing = BIO_new(BIO_s_mem());
  SSL_set_bio(tls.get(), incoming, outgoing);
  SSL_set_connect_state(tls.get());
  SSL_do_handshake(tls.get());
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(outgoing, &bytes);
  return std::string(bytes, static_cast<std::size_t>(size));
}

/// Whether the listening socket on the port has no connection waiting to be accepted.
bool accepted_all(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    // For a listener, the receive queue is its backlog of connections not yet accepted.
    if (address == local && state == "0A")
      return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

/// The first processor this thread may run on.
int first_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set))
      return cpu;
  }
  return 0;
}

/// How many whole answers to GETs for a file of the given size the bytes begin with.
std::size_t whole_answers(const std::string& received, std::size_t body_size) {
  std::size_t count = 0;
  for (std::size_t at = 0;; ++count) {
    const auto head_end = received.find("\r\n\r\n", at);
    if (head_end == std::string::npos || received.size() < head_end + 4 + body_size)
      return count;
    at = head_end + 4 + body_size;
  }
}

/// Reads from the TLS connection until that many answers came, or the connection ended.
std::string read_answers(SSL* tls, std::size_t body_size, std::size_t count = 1) {
  std::string received;
  char buffer[4096];
  while (whole_answers(received, body_size) < count) {
    const int size = SSL_read(tls, buffer, sizeof buffer);
    if (size <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(size));
  }
  return received;
}

class UpdateServerHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = test_support::make_localhost_pki(pki_dir_.path());
    std::filesystem::create_directories(root_ / "release/linux");
    test_support::write_file(root_ / "release/linux/launcher", std::string(file_size, 'x'), 0755);
    // On one processor the server has one thread: one poller, whose every turn sees all that
    // became ready while it was stopped. The server inherits this thread's processors.
    cpu_set_t all;
    ::sched_getaffinity(0, sizeof all, &all);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first_processor(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    server_ = std::make_unique<UpdateServerProcess>(
        UpdateServerProcess::Options{.folder = root_ / "release",
                                     .cert_file = pki_.cert_file,
                                     .key_file = pki_.key_file,
                                     .extra_args = {}});
    ::sched_setaffinity(0, sizeof all, &all);
    context_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_EQ(SSL_CTX_load_verify_locations(context_.get(), pki_.ca_file.c_str(), nullptr), 1);
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  }

  /// A TLS connection to the server that has had one answer, so that what the handshake left to
  /// send (session tickets) is read; its socket is stamped with each arrival.
  std::unique_ptr<SSL, SslFree> answered_connection() {
    const int socket = connect_stamped(server_->https_port());
    if (socket < 0)
      return nullptr;
    std::unique_ptr<SSL, SslFree> tls(SSL_new(context_.get()));
    SSL_set_fd(tls.get(), socket);
    SSL_set_tlsext_host_name(tls.get(), "localhost");
    if (SSL_connect(tls.get()) != 1 || !send_request(tls.get()) ||
        !read_answers(tls.get(), file_size).starts_with("HTTP/1.1 200 OK\r\n")) {
      ::close(socket);
      return nullptr;
    }
    return tls;
  }

  static bool send_request(SSL* tls) {
    const std::string request = "GET /releases/linux/launcher HTTP/1.1\r\nHost: localhost\r\n\r\n";
    return SSL_write(tls, request.data(), static_cast<int>(request.size())) ==
           static_cast<int>(request.size());
  }

  static constexpr std::size_t file_size = 100;
  TempDir pki_dir_;
  TempDir root_;
  test_support::LocalhostPki pki_;
  std::unique_ptr<UpdateServerProcess> server_;
  std::unique_ptr<SSL_CTX, SslContextFree> context_;
};

TEST_F(UpdateServerHandshakeTest, ARequestReadyBesideNewHandshakesIsAnsweredFirst) {
  const auto tls = answered_connection();
  ASSERT_TRUE(tls);
  const int kept = SSL_get_fd(tls.get());

  constexpr int new_clients = 30;
  std::vector<int> opening;
  for (int i = 0; i < new_clients; ++i) {
    const int socket = connect_stamped(server_->https_port());
    ASSERT_GE(socket, 0);
    opening.push_back(socket);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepted_all(server_->https_port()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(accepted_all(server_->https_port()));

  // While the server is stopped, the new clients greet it, and then the request comes.
  server_->suspend();
  for (const int socket : opening) {
    const std::string hello = client_hello(context_.get());
    ASSERT_EQ(::send(socket, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  }
  ASSERT_TRUE(send_request(tls.get()));
  server_->resume();

  const auto answered = first_arrival(kept);
  ASSERT_NE(answered.count(), 0);
  int greeted_before = 0;
  for (const int socket : opening) {
    const auto greeted = first_arrival(socket);
    EXPECT_NE(greeted.count(), 0) << "a handshake was never answered";
    greeted_before += greeted < answered ? 1 : 0;
    ::close(socket);
  }
  EXPECT_EQ(greeted_before, 0) << "handshakes that came with the request went before its answer";
  EXPECT_TRUE(read_answers(tls.get(), file_size).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(kept);
}

// Two requests that reach the server together come in one read from the socket: OpenSSL holds
// the second's record when it hands over the first's, where the poller does not see it. Both
// are answered, without the client sending anything more (else only the idle limit would end
// the wait, with one answer).
TEST_F(UpdateServerHandshakeTest, RequestsThatTlsReadAheadTogetherAreAllAnswered) {
  const auto tls = answered_connection();
  ASSERT_TRUE(tls);
  server_->suspend();
  ASSERT_TRUE(send_request(tls.get()));
  ASSERT_TRUE(send_request(tls.get()));
  server_->resume();
  const std::string both = read_answers(tls.get(), file_size, 2);
  EXPECT_EQ(whole_answers(both, file_size), 2u);
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(SSL_get_fd(tls.get()));
}

}  // namespace

/// Counts the ClientHellos a TLS client sends: two mean the server asked for another key share
/// (HelloRetryRequest), a round trip and a key exchange more.
void count_client_hellos(int write_p, int, int content_type, const void* bytes, std::size_t size,
                         SSL*, void* count) {
  if (write_p == 1 && content_type == SSL3_RT_HANDSHAKE && size > 0 &&
      static_cast<const unsigned char*>(bytes)[0] == SSL3_MT_CLIENT_HELLO)
    ++*static_cast<int*>(count);
}

// The server's key-exchange groups are its own list, not the machine's OpenSSL configuration
// (which may put the costly P-384 first): a client's key share in the list is taken as it
// comes, one outside it is asked again for one in the list, and P-384 is only in it when the
// server is told.
TEST_F(UpdateServerHandshakeTest, KeyExchangeUsesTheServersGroups) {
  const struct {
    std::vector<std::string> server_args;
    const char* client_groups;  // the client's first group is the one it sends a key share of
    int group;
    int client_hellos;
  } rows[] = {
      {{}, "X25519:P-256", NID_X25519, 1},
      {{}, "P-384:P-521:P-256:X25519", NID_X25519, 2},
      {{}, "P-521:P-256", NID_X9_62_prime256v1, 2},
      {{"--tls-groups", "P-256"}, "X25519:P-256", NID_X9_62_prime256v1, 2},
      {{"--tls-groups", "X25519:P-256:P-384"}, "P-384:X25519", NID_secp384r1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.server_args) + " client " + row.client_groups);
    std::unique_ptr<UpdateServerProcess> own;
    if (!row.server_args.empty()) {
      own = std::make_unique<UpdateServerProcess>(
          UpdateServerProcess::Options{.folder = root_ / "release",
                                       .cert_file = pki_.cert_file,
                                       .key_file = pki_.key_file,
                                       .extra_args = row.server_args});
    }
    const int socket = connect_stamped((own ? own : server_)->https_port());
    ASSERT_GE(socket, 0);
    std::unique_ptr<SSL, SslFree> tls(SSL_new(context_.get()));
    ASSERT_EQ(SSL_set1_groups_list(tls.get(), row.client_groups), 1);
    int client_hellos = 0;
    SSL_set_msg_callback(tls.get(), count_client_hellos);
    SSL_set_msg_callback_arg(tls.get(), &client_hellos);
    SSL_set_fd(tls.get(), socket);
    SSL_set_tlsext_host_name(tls.get(), "localhost");
    ASSERT_EQ(SSL_connect(tls.get()), 1);
    const int group = static_cast<int>(SSL_get_negotiated_group(tls.get()));
    EXPECT_EQ(std::string(OBJ_nid2sn(group)), OBJ_nid2sn(row.group));
    EXPECT_EQ(client_hellos, row.client_hellos);
    ASSERT_TRUE(send_request(tls.get()));
    EXPECT_TRUE(read_answers(tls.get(), file_size).starts_with("HTTP/1.1 200 OK\r\n"));
    ::close(socket);
  }
}
