/*
 * Checks a certificate file and a key file before they are used, and turns what is wrong into a
 * message for the operator. The readers give three outcomes: an error when the file cannot be
 * opened, a null pointer when it opens but yields no usable PEM object, and otherwise the object.
 * check_tls_files relies on that difference: it stops at once on the first, looks for swapped
 * files on the second, and compares the pair once both objects exist.
 */
#include "server/net/tls_files.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace update_server {
namespace {

// unique_ptr skips its deleter for a null pointer, which matters here because fclose must not be
// given one.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string quoted(const std::string& path) {
  return "\"" + path + "\"";
}

std::expected<std::unique_ptr<std::FILE, FileCloser>, std::string> open(const std::string& what,
                                                                        const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file)
    return std::unexpected("cannot read the " + what + " " + quoted(path) + ": " +
                           std::strerror(errno));
  return file;
}

// The first PEM certificate of the file, or none (the file holds no certificate, or it is
// damaged).
std::expected<Certificate, std::string> read_certificate(const std::string& path) {
  auto file = open("certificate", path);
  if (!file)
    return std::unexpected(file.error());
  Certificate certificate(PEM_read_X509(file->get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in the thread's OpenSSL error queue, and SSL_get_error would
  // take them for the failure of a later, unrelated call.
  ERR_clear_error();
  return certificate;
}

// The callback gives a passphrase of length 0 where OpenSSL's default would ask at the terminal
// and wait. A key under a real passphrase then fails to decrypt and comes back null.
std::expected<Key, std::string> read_key(const std::string& path) {
  auto file = open("key", path);
  if (!file)
    return std::unexpected(file.error());
  // No passphrase prompt: a key the server cannot read unattended is no key for it.
  Key key(PEM_read_PrivateKey(
      file->get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  ERR_clear_error();
  return key;
}

}  // namespace

std::expected<void, std::string> check_tls_files(const std::string& cert_file,
                                                 const std::string& key_file) {
  auto certificate = read_certificate(cert_file);
  if (!certificate)
    return std::unexpected(certificate.error());
  auto key = read_key(key_file);
  if (!key)
    return std::unexpected(key.error());
  if (!*certificate || !*key) {
    // The two given the wrong way round is a common slip; say so rather than only "no key".
    const auto swapped_certificate = read_certificate(key_file);
    const auto swapped_key = read_key(cert_file);
    // Both files must parse in the other role; otherwise, errors of these two extra reads are
    // dropped and the plain messages below apply.
    if (swapped_certificate && *swapped_certificate && swapped_key && *swapped_key) {
      return std::unexpected("the certificate and the key are swapped: --cert " +
                             quoted(cert_file) + " is a key, --key " + quoted(key_file) +
                             " a certificate");
    }
  }
  if (!*certificate)
    return std::unexpected("the certificate " + quoted(cert_file) + " holds no PEM certificate");
  if (!*key)
    return std::unexpected("the key " + quoted(key_file) +
                           " holds no PEM private key (or one with a passphrase)");
  // This compares the public key in the certificate with the private key; dates and the chain play
  // no part.
  if (X509_check_private_key(certificate->get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected("the key " + quoted(key_file) + " does not match the certificate " +
                           quoted(cert_file) + ": they are not one pair");
  }
  return {};
}

}  // namespace update_server
