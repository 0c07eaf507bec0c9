#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/test_server.h"

/// The update endpoints of the test build: https://localhost:28443 (primary) and
/// http://127.0.0.1:28080/ (fallback), trusted through the test PKI in <build>/test-pki.
/// Tests that serve them are registered with bootstrap_e2e_test, so only one runs at a time.
namespace test_support {

inline constexpr std::uint16_t primary_port = 28443;
inline constexpr std::uint16_t fallback_port = 28080;

/// A file of the test PKI: "ca.pem", "localhost.pem", "untrusted.pem", ...
std::string test_pki_file(std::string_view name);
/// The certificate and key of the test PKI named name ("localhost", "untrusted", ...).
TlsFiles test_pki_tls(std::string_view name);

/// Serves the primary endpoint over TLS with the named certificate of the test PKI.
std::unique_ptr<TestServer> serve_primary(Handler handler,
                                          std::string_view certificate = "localhost");
/// Serves the fallback endpoint over plain HTTP.
std::unique_ptr<TestServer> serve_fallback(Handler handler);

}  // namespace test_support
