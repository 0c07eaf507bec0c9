#pragma once

#include <expected>
#include <string>

namespace update_server {

/// Whether the HTTPS side can start with these files: each one readable, the certificate file a
/// PEM certificate (its chain after it), the key file a PEM private key, and the key the one
/// the certificate was made for. The error names the file and what is wrong with it.
[[nodiscard]] std::expected<void, std::string> check_tls_files(const std::string& cert_file,
                                                               const std::string& key_file);

}  // namespace update_server
