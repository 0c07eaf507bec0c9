/*
 * Verifies an Ed25519 signature through OpenSSL, keeping a signature that does not match (false)
 * apart from a failure of the library (an error). The key and the context are owned by smart
 * pointers, so every return path frees them.
 */
#include "shared/minisign/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "shared/minisign/crypto_failure.h"

namespace shared::minisign {

namespace {

const unsigned char* as_uchars(std::span<const std::byte> bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

}  // namespace

std::expected<bool, SignatureError> verify_ed25519(const std::array<std::byte, 32>& key,
                                                   std::span<const std::byte> message,
                                                   std::span<const std::byte> signature) {
  const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, as_uchars(key), key.size()),
      EVP_PKEY_free);
  if (!public_key)
    return std::unexpected(crypto_failure("Ed25519 key setup failed"));
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  // The digest type is null because Ed25519 does its own hashing and takes no separate digest.
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
    return std::unexpected(crypto_failure("Ed25519 setup failed"));
  }
  // Ed25519 in OpenSSL works only in one shot, so the message has to be in memory whole.
  const int result = EVP_DigestVerify(context.get(), as_uchars(signature), signature.size(),
                                      as_uchars(message), message.size());
  // Negative means the check could not be carried out, 1 that the signature matches, and 0 that it
  // does not.
  if (result < 0)
    return std::unexpected(crypto_failure("Ed25519 verification failed"));
  // A signature that does not verify leaves its reason on the error queue.
  ERR_clear_error();
  return result == 1;
}

}  // namespace shared::minisign
