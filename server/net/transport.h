#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/system.h"

namespace update_server {

/// The owner of one OpenSSL connection.
struct TlsFree {
  void operator()(SSL* tls) const { SSL_free(tls); }
};
using TlsSession = std::unique_ptr<SSL, TlsFree>;

/// The outcome of one step of I/O that does not wait.
enum class Io { Done, WantRead, WantWrite, Closed, Failed };

/// One client connection's bytes, plain or TLS, moved as far as the socket takes them at once.
class Transport {
 public:
  /// socket is non-blocking; tls, when there is one, is set up on it in the accepting state.
  Transport(shared::sys::FileDescriptor socket, TlsSession tls);

  int socket() const { return socket_.get(); }
  bool is_tls() const { return tls_ != nullptr; }

  /// The TLS handshake, as far as it gets; Done at once on a plain connection.
  Io handshake();
  /// Whether the handshake has yet to answer the client's hello: its next step is the one that
  /// costs, the key exchange and the signature.
  bool awaits_hello() const { return tls_ && SSL_in_before(tls_.get()) == 1; }
  Io receive(char* buffer, std::size_t size, std::size_t& received);
  /// Whether bytes that came are held in the program, not on the socket, where the poller
  /// does not see them: TLS reads ahead of the record it decodes.
  bool holds_input() const;
  Io send(const char* data, std::size_t size, std::size_t& sent);
  /// Plain connections only: file bytes sent inside the kernel.
  Io send_file(int file, std::uint64_t offset, std::size_t length, std::size_t& sent);
  /// Ends what the server sends: a TLS close notification where the connection is sound,
  /// then the end of the stream. What the client still sends can be read and discarded.
  void finish_sending();
  /// Reads what the client still sends and drops it, the TLS records undecoded.
  Io discard(std::size_t& discarded);

 private:
  /// What an SSL call that moved no bytes asks for next.
  Io tls_outcome(int result);

  shared::sys::FileDescriptor socket_;
  TlsSession tls_;
  bool broken_ = false;
};

}  // namespace update_server
