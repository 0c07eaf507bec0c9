/*
 * Builds test servers on the two fixed update ports, with TLS for the primary and plain HTTP for
 * the fallback.
 */
#include "support/update_servers.h"

namespace test_support {

std::string test_pki_file(std::string_view name) {
  return std::string(TEST_PKI_DIR) + "/" + std::string(name);
}

// For "localhost" this gives localhost.pem and localhost-key.pem, both in TEST_PKI_DIR.
TlsFiles test_pki_tls(std::string_view name) {
  return {test_pki_file(std::string(name) + ".pem"), test_pki_file(std::string(name) + "-key.pem")};
}

std::unique_ptr<TestServer> serve_primary(Handler handler, std::string_view certificate) {
  return std::make_unique<TestServer>(std::move(handler), test_pki_tls(certificate), primary_port);
}

std::unique_ptr<TestServer> serve_fallback(Handler handler) {
  return std::make_unique<TestServer>(std::move(handler), std::nullopt, fallback_port);
}

}  // namespace test_support
